# Writes the device program as a byte array, so it is sent exactly as kept.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "#include <string_view>\nnamespace korvane::pfsense {\nnamespace {\nconst unsigned char kProgram[] = {${bytes}};\n}\nstd::string_view deviceProgram() {\n  return {reinterpret_cast<const char*>(kProgram), sizeof kProgram};\n}\n}  // namespace korvane::pfsense\n")
