/*
 * Turns a copy of the system's sleep program into a child process that shows up as nginx.
 */
#include "support/fake_processes.h"

#include <spawn.h>

#include <filesystem>

extern char** environ;

namespace korvane::testing {

pid_t spawnFakeNginx(const std::string& exe) {
  // copy_file without options fails if exe already exists, so each call needs a new path.
  std::error_code ec;
  std::filesystem::copy_file("/bin/sleep", exe, ec);
  if (ec) return -1;
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all, ec);
  if (ec) return -1;
  char arg0[] = "nginx";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

}  // namespace korvane::testing
