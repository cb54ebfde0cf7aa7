// A stand-in for the Windows "schtasks" program. It lives as "schtasks" in a
// test's system directory and keeps its state beside itself: every call's
// arguments appended to "schtasks.calls" (one JSON array a line) and each
// task's definition, decoded to UTF-8, in ".tasks/<name>.xml". A file
// "schtasks.lang" holding "de" makes it answer in German; "schtasks.fail"
// makes every call fail with that file's text.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/quote.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Task files must be UTF-16LE with a byte-order mark, as the real one wants.
bool decodeUtf16(const std::string& in, std::string& out) {
  if (in.size() < 2 || in.size() % 2 != 0 || in[0] != '\xFF' || in[1] != '\xFE') return false;
  for (size_t i = 2; i < in.size(); i += 2) {
    uint32_t u = static_cast<unsigned char>(in[i]) | (static_cast<unsigned char>(in[i + 1]) << 8);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < in.size()) {
      uint32_t lo = static_cast<unsigned char>(in[i + 2]) | (static_cast<unsigned char>(in[i + 3]) << 8);
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    korvane::util::appendRune(out, u);
  }
  return true;
}

std::string option(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return "";
}

bool flag(const std::vector<std::string>& args, const std::string& name) {
  for (const auto& a : args)
    if (a == name) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path self = fs::absolute(argv[0]);
  fs::path dir = self.parent_path();
  std::vector<std::string> args(argv + 1, argv + argc);
  {
    std::ofstream calls(dir / "schtasks.calls", std::ios::app);
    calls << nlohmann::json(args).dump() << "\n";
  }
  if (fs::exists(dir / "schtasks.fail")) {
    std::cout << readAll(dir / "schtasks.fail");
    return 1;
  }
  bool german = readAll(dir / "schtasks.lang").starts_with("de");
  const char* notFound = german ? "FEHLER: Das System kann die angegebene Datei nicht finden.\n"
                                : "ERROR: The system cannot find the file specified.\n";
  fs::path tasks = dir / ".tasks";
  fs::create_directories(tasks);
  std::string name = option(args, "/tn");
  if (name.empty() || name.find('/') != std::string::npos) {
    std::cout << "ERROR: Invalid syntax.\n";
    return 1;
  }
  fs::path task = tasks / (name + ".xml");
  if (!args.empty() && args[0] == "/create") {
    if (fs::exists(task) && !flag(args, "/f")) {
      std::cout << "ERROR: Cannot create a file when that file already exists.\n";
      return 1;
    }
    std::string xml;
    if (!decodeUtf16(readAll(option(args, "/xml")), xml)) {
      std::cout << "ERROR: The task XML is malformed.\n";
      return 1;
    }
    std::ofstream(task, std::ios::binary) << xml;
    std::cout << "SUCCESS: The scheduled task \"" << name << "\" has successfully been created.\n";
    return 0;
  }
  if (!args.empty() && (args[0] == "/query" || args[0] == "/delete")) {
    if (!fs::exists(task)) {
      std::cout << notFound;
      return 1;
    }
    if (args[0] == "/delete") {
      fs::remove(task);
      std::cout << "SUCCESS: The scheduled task \"" << name << "\" was successfully deleted.\n";
    } else {
      std::cout << "TaskName                                 Next Run Time          Status\n"
                << name << "                           N/A                    Ready\n";
    }
    return 0;
  }
  std::cout << "ERROR: Invalid syntax.\n";
  return 1;
}
