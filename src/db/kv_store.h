// The key/value back end over an LMDB store in "kvstore": "config:" + key,
// "cert:" + decimal ID holding the record as JSON, and "domain:" + domain
// holding the ID of the record that answers for that domain.
#pragma once

#include <memory>
#include <string>

#include "db/lmdb_env.h"
#include "db/store.h"

namespace korvane::db {

class KVStoreImpl : public dbInterface {
 public:
  explicit KVStoreImpl(std::shared_ptr<LmdbEnv> env) : env_(std::move(env)) {}

  Status AddCertificate(const Certificate& record) override;
  void Close() override {}
  Status DeleteCertificate(int64_t id) override;
  Result<std::vector<Certificate>> GetAllCertificates() override;
  Result<Certificate> GetCertificate(int64_t id) override;
  Result<std::string> GetConfig(const std::string& key) override;
  Result<Certificate> GetDomainCertificate(const std::string& domain) override;
  Status SaveConfig(const std::string& key, const std::string& value) override;
  Status UpdateCertificate(const Certificate& record) override;

 private:
  std::shared_ptr<LmdbEnv> env_;
};

// The number a new record gets: the clock's Unix nanoseconds modulo 1,000,000.
int64_t clockRecordId();

// Opens the store in dataDir/kvstore, both directories made private. A store
// that does not open is moved aside to "kvstore.broken.<local time>" and a
// fresh one is opened in its place.
Result<std::shared_ptr<KVStoreImpl>> openKVStore(const std::string& dataDir);

}  // namespace korvane::db
