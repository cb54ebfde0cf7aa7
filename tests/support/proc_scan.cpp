#include "support/proc_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace korvane::testing {
namespace {

// Empty when the process ended meanwhile or hides its arguments.
std::string commandLineOf(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::vector<int> processesWithArgument(const std::string& arg) {
  std::vector<int> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  const std::string needle = std::string(1, '\0') + arg + std::string(1, '\0');
  while (const dirent* e = ::readdir(dir)) {
    int pid = 0;
    std::string_view name = e->d_name;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    if (commandLineOf(pid).find(needle) != std::string::npos)
      pids.push_back(pid);
  }
  ::closedir(dir);
  return pids;
}

}  // namespace korvane::testing
