/*
 * Opens the key/value store in private directories and puts an empty one in place of a store that
 * does not open. openKVStore secures the directories, checks the file types and only then opens
 * the environment. That order matters: a refused directory or file returns early, and just the
 * failure of the opening itself leads to the rename.
 */
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "db/data_dir.h"
#include "db/kv_store.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "util/output.h"

namespace korvane::db {
namespace {

std::string brokenSuffix() {
  std::time_t t = std::chrono::system_clock::to_time_t(platform::now());
  std::tm local{};
  ::localtime_r(&t, &local);
  // Date, hyphen, then local time to the second: 09:30:05 ends in "-093005".
  return fmt::format(".broken.{:%Y%m%d-%H%M%S}", local);
}

// A store that does not open is kept, renamed, never deleted.
Result<std::shared_ptr<LmdbEnv>> reopenAfterSettingAside(const std::string& dir, const Error& openError) {
  // The new name only extends the old one, so the renamed directory stays under the same parent.
  std::string aside = dir + brokenSuffix();
  if (auto moved = platform::env().rename(dir, aside); !moved) {
    return fail(fmt::format("打开键值数据库失败: {}；隔离损坏目录也失败: {}", openError.text(),
                            moved.error().text()));
  }
  // The rename left nothing at dir, and LmdbEnv::open needs an existing directory.
  if (auto ok = makePrivateDir(dir); !ok)
    return fail(fmt::format("创建数据目录失败: {} (原数据已隔离至 {})", ok.error().text(), aside));
  auto env = LmdbEnv::open(dir);
  if (!env) {
    return fail(fmt::format("打开键值数据库失败（损坏目录已隔离至 {}）: {}", aside, env.error().text()));
  }
  util::printf("键值数据库已从损坏状态恢复，原数据目录已保存至: {}\n", aside);
  return env;
}

// A FIFO or device in place of a store file is no damage to set aside: the
// store is refused, naming it.
Status plainStoreFiles(const std::string& dir) {
  for (const char* name : {"data.mdb", "lock.mdb"}) {
    std::string path = platform::joinPath(dir, name);
    auto info = platform::env().lstat(path);
    // A new store has neither file until LMDB creates them.
    if (!info && platform::isNotFound(info.error())) continue;
    if (!info) return fail(info.error());
    if (info->type != platform::FileType::Regular)
      return fail(Error::typed(platform::NotRegularFile{}, "database files must be regular files: " + path));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<KVStoreImpl>> openKVStore(const std::string& dataDir) {
  if (auto ok = makePrivateDir(dataDir); !ok) return failWrap("保护数据目录失败", ok.error());
  std::string dir = platform::joinPath(dataDir, kKvStoreDir);
  if (auto ok = makePrivateDir(dir); !ok) return failWrap("创建数据目录失败", ok.error());
  if (auto ok = plainStoreFiles(dir); !ok) return failWrap("打开键值数据库失败", ok.error());
  auto env = LmdbEnv::open(dir);
  // The call is done with the old error before its result replaces env.
  if (!env) env = reopenAfterSettingAside(dir, env.error());
  if (!env) return fail(env.error());
  return std::make_shared<KVStoreImpl>(std::move(*env));
}

}  // namespace korvane::db
