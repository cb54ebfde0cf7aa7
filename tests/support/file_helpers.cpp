/*
 * Reads, writes and inspects files through the standard library and system calls, and changes the
 * umask, which is shared by the whole process, threads included.
 */
#include "support/file_helpers.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvane::testing {

std::vector<std::string> entriesStartingWith(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
  return out;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const std::string& path, std::string_view content) {
  // The temporary stream closes at the end of the statement, so the content can be read once this
  // returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

uint32_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type bits: 0100600 becomes 0600.
  return st.st_mode & 07777;
}

ScopedUmask::ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() { ::umask(saved_); }

}  // namespace korvane::testing
