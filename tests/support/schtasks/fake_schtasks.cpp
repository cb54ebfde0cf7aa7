/*
 * Sets up a system directory and talks to the program linked there through files alone.
 * speakGerman() and failWith() leave files that the program looks for at each start; calls() and
 * taskXml() read back what it wrote. Nothing is cached, so each read shows the state at that
 * moment.
 */
#include "support/schtasks/fake_schtasks.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace korvane::testing {
namespace fs = std::filesystem;

namespace {
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

FakeSchtasks::FakeSchtasks()
    : systemDir_(root_.path() + "/System32"), systemRoot_("SystemRoot", root_.path()) {
  fs::create_directories(systemDir_);
  // The program keeps its state beside the path it was started by, without resolving links, so the
  // link puts that state in this test's directory.
  fs::create_symlink(KORVANE_FAKE_SCHTASKS, systemDir_ + "/schtasks");
}

std::vector<std::vector<std::string>> FakeSchtasks::calls() const {
  std::vector<std::vector<std::string>> out;
  // Before the first call the file is missing, which reads as "" and gives an empty list.
  std::istringstream in(readAll(systemDir_ + "/schtasks.calls"));
  for (std::string line; std::getline(in, line);)
    out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
  return out;
}

std::optional<std::string> FakeSchtasks::taskXml(const std::string& name) const {
  fs::path p = systemDir_ + "/.tasks/" + name + ".xml";
  if (!fs::exists(p)) return std::nullopt;
  return readAll(p);
}

void FakeSchtasks::speakGerman() const { std::ofstream(systemDir_ + "/schtasks.lang") << "de"; }

void FakeSchtasks::failWith(const std::string& text) const {
  std::ofstream(systemDir_ + "/schtasks.fail") << text;
}

// Looks for a literal "<tag>", so an element with attributes is not found. In "<a>hi</a>" the text
// starts at 3 and ends at 5, giving "hi".
std::optional<std::string> xmlElement(const std::string& xml, const std::string& tag) {
  auto open = "<" + tag + ">";
  auto start = xml.find(open);
  if (start == std::string::npos) return std::nullopt;
  start += open.size();
  auto end = xml.find("</" + tag + ">", start);
  if (end == std::string::npos) return std::nullopt;
  return xml.substr(start, end - start);
}

}  // namespace korvane::testing
