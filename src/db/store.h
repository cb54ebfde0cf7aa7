// The local store: certificate records and a small configuration table behind
// one interface, with an SQLite and a key/value back end.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "db/certificate.h"
#include "platform/error.h"

namespace korvane::db {

class dbInterface {
 public:
  virtual ~dbInterface() = default;

  // The SQL back end numbers the record itself; the key/value one gives it a
  // new number. The caller's ID is never used.
  virtual Status AddCertificate(const Certificate& record) = 0;
  // Does nothing: the store stays open until the process ends.
  virtual void Close() = 0;
  // A number that names no record fails with the not-found outcome
  // (isMissingRecord) and changes nothing.
  virtual Status DeleteCertificate(int64_t id) = 0;
  virtual Result<std::vector<Certificate>> GetAllCertificates() = 0;
  virtual Result<Certificate> GetCertificate(int64_t id) = 0;
  virtual Result<std::string> GetConfig(const std::string& key) = 0;
  // GetConfig for each key in order; the first error ends it.
  virtual Result<std::map<std::string, std::string>> GetConfigs(const std::vector<std::string>& keys);
  virtual Result<Certificate> GetDomainCertificate(const std::string& domain) = 0;
  virtual Status SaveConfig(const std::string& key, const std::string& value) = 0;
  virtual Status UpdateCertificate(const Certificate& record) = 0;
};

// The SQL back end's "no row" outcome.
struct NoRows : platform::ErrorDetail {};
inline constexpr const char* kNoRowsText = "sql: no rows in result set";
Error noRowsError();
bool isNoRows(const Error& e);

// The key/value back end's "no such key" outcome; callers may also match the text.
struct KeyNotFound : platform::ErrorDetail {};
inline constexpr const char* kKeyNotFoundText = "Key not found";
Error keyNotFoundError();
bool isKeyNotFound(const Error& e);

// Either back end's not-found outcome.
bool isMissingRecord(const Error& e);

}  // namespace korvane::db
