/*
 * Opens one of two back ends on first use and routes the certificate wrappers through it.
 * InitDatabase keeps the one that opened in a shared pointer under a mutex; the wrappers fetch it
 * through OpenStore and then call the store. The lock covers opening and fetching, not the
 * operations themselves, so these can overlap and a back end has to cope with that.
 */
#include "db/database.h"
#include "db/update_batch.h"

#include <mutex>

#include "db/data_dir.h"
#include "db/kv_store.h"
#include "db/sqlite_store.h"
#include "util/output.h"

namespace korvane::db {
namespace {

std::mutex initMu;
std::shared_ptr<dbInterface> instance;  // under initMu

// One back end, opened by open(dir) in the data directory.
template <class Open>
Result<std::shared_ptr<dbInterface>> openIn(Open open) {
  auto dir = dataDirectory();
  if (!dir) return failWrap("获取用户主目录失败", dir.error());
  auto db = open(*dir);
  if (!db) return fail(db.error());
  return std::shared_ptr<dbInterface>(std::move(*db));
}

// Runs fn on the open store, then closes it as every user of the store does (a no-op today).
template <class Fn>
auto withStore(Fn fn) -> decltype(fn(std::declval<dbInterface&>())) {
  auto store = OpenStore();
  if (!store) return fail(store.error());
  // The local shared pointer keeps the store alive during fn, even if ResetStoreForTesting drops
  // the global one meanwhile.
  auto result = fn(**store);
  (*store)->Close();
  return result;
}

}  // namespace

Status InitDatabase() {
  // Held for the whole opening, so a second caller waits and then finds the instance set instead
  // of opening the store twice.
  std::lock_guard lock(initMu);
  if (instance) return {};
  auto sql = openIn(openSQLiteDB);
  if (sql) {
    instance = std::move(*sql);
    return {};
  }
  // The SQLite error is only printed; when both back ends fail, the caller receives the key/value
  // error.
  util::printf("SQLite数据库初始化失败: {}\n", sql.error().text());
  util::printColorLine(util::Color::Cyan, "正在尝试使用内嵌键值存储作为替代...");
  auto kv = openIn(openKVStore);
  if (!kv) return failWrap("初始化键值存储失败", kv.error());
  instance = std::move(*kv);
  util::printColorLine(util::Color::Green, "已成功切换到内嵌键值存储");
  return {};
}

std::shared_ptr<dbInterface> storeInstance() {
  std::lock_guard lock(initMu);
  return instance;
}

Result<std::shared_ptr<dbInterface>> OpenStore() {
  if (auto ok = InitDatabase(); !ok) return fail(ok.error());
  return storeInstance();
}

Status AddCertificateToDBWrapper(const Certificate& record) {
  return withStore([&](dbInterface& s) { return s.AddCertificate(record); });
}

Status DeleteCertificateFromDBWrapper(int64_t id) {
  return withStore([&](dbInterface& s) { return s.DeleteCertificate(id); });
}

Result<std::vector<Certificate>> GetAllCertificatesWrapper() {
  return withStore([](dbInterface& s) { return s.GetAllCertificates(); });
}

Result<Certificate> GetCertificateWrapper(const std::string& domain) {
  return withStore([&](dbInterface& s) { return s.GetDomainCertificate(domain); });
}

Status UpdateCertificateInDBWrapper(const Certificate& record) {
  return withStore([&](dbInterface& s) { return s.UpdateCertificate(record); });
}

Status UpdateCertificatesInDBWrapper(const std::vector<Certificate>& records) {
  return withStore([&](dbInterface& s) -> Status {
    // The SQLite store updates the batch in one transaction. On the other back end each record
    // commits by itself, so those before a failing one stay updated.
    if (auto* sql = dynamic_cast<SQLiteDB*>(&s)) return sql->UpdateCertificates(records);
    for (const auto& record : records)
      if (auto st = s.UpdateCertificate(record); !st) return st;
    return {};
  });
}

void ResetStoreForTesting() {
  std::lock_guard lock(initMu);
  instance.reset();
}

}  // namespace korvane::db
