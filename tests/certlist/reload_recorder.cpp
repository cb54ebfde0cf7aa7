// A reload command for tests: appends one line to the file named by
// RELOAD_RECORD: the working directory and each argument, separated by "|".
// RELOAD_EXIT sets its exit status and RELOAD_SAY what it prints.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("RELOAD_RECORD");
  if (record) {
    char cwd[4096] = {};
    if (!::getcwd(cwd, sizeof cwd)) return 99;
    std::string line = cwd;
    for (int i = 1; i < argc; ++i) line += std::string("|") + argv[i];
    if (FILE* f = std::fopen(record, "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
  if (const char* say = std::getenv("RELOAD_SAY")) std::printf("%s", say);
  const char* code = std::getenv("RELOAD_EXIT");
  return code ? std::atoi(code) : 0;
}
