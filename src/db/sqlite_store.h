// The SQL back end over "korvane.db".
#pragma once

#include <memory>
#include <string>

#include "db/sqlite_conn.h"
#include "db/store.h"

namespace korvane::db {

class SQLiteDB : public dbInterface {
 public:
  explicit SQLiteDB(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

  Status AddCertificate(const Certificate& record) override;
  void Close() override {}
  Status DeleteCertificate(int64_t id) override;
  Result<std::vector<Certificate>> GetAllCertificates() override;
  Result<Certificate> GetCertificate(int64_t id) override;
  Result<std::string> GetConfig(const std::string& key) override;
  Result<Certificate> GetDomainCertificate(const std::string& domain) override;
  Status SaveConfig(const std::string& key, const std::string& value) override;
  Status UpdateCertificate(const Certificate& record) override;
  // Several records replaced in one transaction: all or none, one flush.
  Status UpdateCertificates(const std::vector<Certificate>& records);

 private:
  Result<Certificate> firstWhere(const char* condition, const std::function<void(Statement&)>& bind);
  std::shared_ptr<ConnectionPool> pool_;
};

// Opens (creating when missing) "korvane.db" in dataDir, which is made
// private first; the errors carry the operator's texts.
Result<std::shared_ptr<SQLiteDB>> openSQLiteDB(const std::string& dataDir);

}  // namespace korvane::db
