/*
 * Finds a base directory that belongs to root, with no write bit for group or others on it or its
 * parents, and makes temporary directories there. Without root or such a base, trustedBaseDir()
 * returns "" and path_ stays empty.
 */
#include "support/trusted_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/system.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

// Checks every level, since whoever can write to a parent can swap the child: for /run/x that is
// /run/x, /run and /.
bool onlyRootCanChange(fs::path dir) {
  for (;;) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return false;
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (dir == dir.root_path()) return true;
    dir = dir.parent_path();
  }
}

}  // namespace

std::string trustedBaseDir() {
  if (::geteuid() != 0) return "";
  auto exe = platform::executablePath();
  if (exe) {
    fs::path beside = fs::path(*exe).parent_path();
    if (onlyRootCanChange(beside)) return beside.string();
  }
  const fs::path run = "/run/korvane-tests";
  std::error_code ec;
  // The error is ignored because the check below decides.
  fs::create_directories(run, ec);
  ::chmod(run.c_str(), 0755);
  return onlyRootCanChange(run) ? run.string() : "";
}

TrustedTempDir::TrustedTempDir() {
  std::string base = trustedBaseDir();
  if (base.empty()) return;
  std::string tmpl = base + "/trusted-XXXXXX";
  // mkdtemp gives mode 0700; the chmod lets other users enter and read.
  if (!::mkdtemp(tmpl.data())) return;
  ::chmod(tmpl.c_str(), 0755);
  path_ = tmpl;
}

TrustedTempDir::~TrustedTempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

}  // namespace korvane::testing
