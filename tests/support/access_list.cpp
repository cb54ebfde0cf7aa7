/*
 * Sets access lists on test files by running setfacl, and finds out whether a folder supports them
 * by trying it on a probe folder. Both report trouble as text, so a test can show the reason why
 * it was skipped.
 */
#include "support/access_list.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/process.h"

namespace korvane::testing {
namespace {

// By its path: tests may run with a search path of their own.
constexpr const char* kSetfacl = "/usr/bin/setfacl";

}  // namespace

std::string setAccessList(const std::string& path, const std::string& entries) {
  platform::RunOptions opts;
  // -m changes or adds the given entries and leaves the others on the file as they are.
  opts.argv = {kSetfacl, "-m", entries, path};
  opts.timeout = std::chrono::seconds(10);
  auto run = platform::runProcess(opts);
  if (!run) return run.error().text();
  if (run->exitCode != 0) return "setfacl: " + run->output;
  return "";
}

std::optional<std::string> accessListsUnsupported(const std::string& dir) {
  if (::access(kSetfacl, X_OK) != 0) return "no setfacl: run scripts/setup.sh";
  std::string probe = dir + "/access-list-probe";
  std::error_code ec;
  // An error here is not looked at: if the probe is missing, setfacl fails on it and its message
  // becomes the reason returned.
  std::filesystem::create_directory(probe, ec);
  std::string failed = setAccessList(probe, "u:nobody:r-x");
  std::filesystem::remove(probe, ec);
  if (failed.empty()) return std::nullopt;
  return "the file system of " + dir + " keeps no access lists here (" + failed + ")";
}

}  // namespace korvane::testing
