// Plain file reads, writes and modes for checking what the code under test
// left on disk; they bypass platform::env() so injected faults never hit them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

// The whole content; empty when the file cannot be read.
std::string readAll(const std::string& path);
// The paths in dir whose names start with prefix, in directory order.
std::vector<std::string> entriesStartingWith(const std::string& dir, std::string_view prefix);
// Creates or truncates path (parents must exist).
void writeAll(const std::string& path, std::string_view content);
// Permission bits (low twelve bits) of what path names, links followed; 0 when missing.
uint32_t modeOf(const std::string& path);

// Sets the process umask for a scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

}  // namespace korvane::testing
