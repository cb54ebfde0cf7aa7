// Scoped temporary directories, environment variables and a fixed clock for
// the util tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/clock.h"

namespace korvane::util::test {

// Owns a fresh folder and removes it with everything in it at the end of the scope. Copying is
// barred because two owners would both delete it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-util-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a string of its own that
    // it may change.
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets a variable, or removes it for nullopt, and restores the earlier state afterwards, including
// not having been set.
class ScopedEnvVar {
 public:
  ScopedEnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before set runs, since changing the environment may invalidate the
    // pointer from getenv.
    if (const char* old = ::getenv(name)) saved_ = old;
    set(value);
  }
  ~ScopedEnvVar() { set(saved_); }
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v)
      ::setenv(name_.c_str(), v->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
    ::tzset();
  }
  std::string name_;
  std::optional<std::string> saved_;
};

// The mask belongs to the whole process. umask returns the previous one, which is kept for the
// destructor.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : saved_(::umask(m)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// 2026-12-17 06:01:02.345678 UTC.
inline platform::TimePoint fixedTime() {
  return platform::TimePoint(std::chrono::seconds(1797487262)) + std::chrono::microseconds(345678);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeAll(const std::string& path, const std::string& content) {
  // Replaces earlier content; the temporary stream is flushed and closed at the end of the
  // statement.
  std::ofstream(path, std::ios::binary) << content;
}

inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type but keeps the special bits, so 0100644 becomes 0644.
  return st.st_mode & 07777;
}

}  // namespace korvane::util::test
