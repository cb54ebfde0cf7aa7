/*
 * Walks /proc afresh for each query and collects the pids whose cmdline or stat text matches.
 * eachProcess supplies the pids, and the caller's lambda reads one file and decides. A failed read
 * yields text that matches nothing, so a process that ends midway drops out without an error.
 */
#include "support/proc_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

namespace korvane::testing {
namespace {

// Empty when the file is gone (its process ended meanwhile) or hidden.
std::string readProcFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  // Files in /proc do not report a usable size, so this reads until the end.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Calls fn(pid) for every process in /proc.
template <class Fn>
void eachProcess(Fn fn) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  while (const dirent* e = ::readdir(dir)) {
    int pid = 0;
    std::string_view name = e->d_name;
    // The whole name must be a number: "self" does not parse, and "12ab" stops before its end.
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    fn(pid);
  }
  ::closedir(dir);
}

}  // namespace

std::vector<int> processesWithArgument(const std::string& arg) {
  std::vector<int> pids;
  // The kernel ends each argument with a NUL, so NULs on both sides demand a whole argument. In
  // "sshd\0-D\0", "-D" matches but "sshd" does not, as nothing precedes it.
  const std::string needle = std::string(1, '\0') + arg + std::string(1, '\0');
  eachProcess([&](int pid) {
    if (readProcFile("/proc/" + std::to_string(pid) + "/cmdline").find(needle) !=
        std::string::npos)
      pids.push_back(pid);
  });
  return pids;
}

std::vector<int> liveProcessesInGroup(int pgid) {
  std::vector<int> pids;
  eachProcess([&](int pid) {
    // "pid (comm) state ppid pgrp ...": the name may hold anything, ')' too.
    const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    // The last ')' ends the name: "42 (a) b) S 1 40" leaves " S 1 40", which is state S, parent 1,
    // group 40.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return;
    char state = 0;
    int ppid = 0, group = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &group) != 3) return;
    if (group == pgid && state != 'Z' && state != 'X') pids.push_back(pid);
  });
  return pids;
}

}  // namespace korvane::testing
