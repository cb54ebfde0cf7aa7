// A private temporary directory for one test, removed with everything in it.
#pragma once

#include <string>
#include <string_view>

namespace korvane::testing {

class TempDir {
 public:
  TempDir();  // aborts the test program when no directory can be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name; creates nothing.
  std::string file(std::string_view name) const;
  // Writes a file below path() (parents are not created) and returns its path.
  std::string write(std::string_view name, std::string_view content, unsigned mode = 0644) const;

 private:
  std::string path_;
};

}  // namespace korvane::testing
