/*
 * Makes a uniquely named directory under /tmp and deletes the tree on destruction, after giving
 * the owner's rights back. Failed setup aborts the program, while errors during removal are
 * ignored.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

// Tests take rights away from directories; give them back so removal works.
void allowRemoval(const fs::path& dir) {
  std::error_code ec;
  // Rights come back before the listing, since a directory without them cannot be read. Links are
  // not followed below, as one could lead outside the tree.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) allowRemoval(it->path());
  }
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = "/tmp/korvane-test-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl then holds the real path.
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  allowRemoval(path_);
  fs::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::write(std::string_view name, std::string_view content, unsigned mode) const {
  std::string p = file(name);
  // The umask trims this mode and an existing file ignores it, hence the chmod after the write.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    std::perror(p.c_str());
    std::abort();
  }
  ::close(fd);
  ::chmod(p.c_str(), mode);
  return p;
}

}  // namespace korvane::testing
