/*
 * Locates the data directory and limits it and the database files to the owning account. Both
 * checks use lstat, so a symbolic link shows up as a link and is refused before chmod could act on
 * its target. The hook lets another directory be substituted, while the home-based default stays
 * callable by itself.
 */
#include "db/data_dir.h"

#include <array>

#include "platform/env.h"
#include "platform/system.h"

namespace korvane::db {

Result<std::string> defaultDataDir() {
  auto home = platform::homeDir();
  if (!home) return fail(home.error());
  return platform::joinPath(*home, kDataDirName);
}

platform::Hook<Result<std::string>()> dataDirectory{defaultDataDir};

Status makePrivateDir(const std::string& dir) {
  auto& env = platform::env();
  if (auto made = env.createDirs(dir, 0700); !made) return made;
  auto info = env.lstat(dir);
  if (!info) return fail(info.error());
  if (info->type != platform::FileType::Directory)
    return fail("database directory must be a real directory");
  return env.chmod(dir, 0700);
}

namespace {

Status protectOne(const std::string& path, bool create) {
  auto& env = platform::env();
  auto info = env.lstat(path);
  if (!info) {
    if (!platform::isNotFound(info.error())) return fail(info.error());
    // A missing companion is normal, since SQLite makes those files itself when it needs them.
    if (!create) return {};
    // Exclusive creation fails if something has appeared at the path since the lstat.
    auto file = env.createExclusive(path, 0600);
    if (!file) return fail(file.error());
    return (*file)->close();
  }
  if (info->type != platform::FileType::Regular)
    return fail("database files must be regular files: " + path);
  return env.chmod(path, 0600);
}

}  // namespace

Status protectDatabaseFiles(const std::string& dbPath, bool createMain) {
  const std::array<const char*, 4> suffixes{"", "-wal", "-shm", "-journal"};
  for (const char* suffix : suffixes) {
    bool isMain = *suffix == '\0';
    if (auto ok = protectOne(dbPath + suffix, createMain && isMain); !ok) return ok;
  }
  return {};
}

}  // namespace korvane::db
