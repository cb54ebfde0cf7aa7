// Thin owning wrappers over an LMDB environment and its transactions.
#pragma once

#include <lmdb.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace korvane::db {

// An LMDB result code.
struct LmdbError : platform::ErrorDetail {
  explicit LmdbError(int c) : code(c) {}
  int code;
};
Error lmdbError(int rc, std::string_view what);

class LmdbEnv {
 public:
  // Opens the store in an existing directory; its files get mode 0600.
  static Result<std::shared_ptr<LmdbEnv>> open(const std::string& dir);
  ~LmdbEnv();
  LmdbEnv(const LmdbEnv&) = delete;
  LmdbEnv& operator=(const LmdbEnv&) = delete;

  MDB_env* env() const { return env_; }
  MDB_dbi dbi() const { return dbi_; }

 private:
  LmdbEnv(MDB_env* env, MDB_dbi dbi) : env_(env), dbi_(dbi) {}
  MDB_env* env_;
  MDB_dbi dbi_;
};

// One transaction; aborted when it goes out of scope uncommitted.
class LmdbTxn {
 public:
  static Result<LmdbTxn> begin(const LmdbEnv& env, bool write);
  LmdbTxn(LmdbTxn&& o) noexcept;
  LmdbTxn& operator=(LmdbTxn&&) = delete;
  ~LmdbTxn();

  // The value, or nullopt when the key is missing.
  Result<std::optional<std::string>> get(std::string_view key) const;
  // noOverwrite: a key in use is refused; the result tells whether it was put.
  Result<bool> put(std::string_view key, std::string_view value, bool noOverwrite = false);
  // The result tells whether the key was there.
  Result<bool> del(std::string_view key);
  // Every key/value pair whose key begins with prefix, in ascending key order;
  // visit returns false to stop.
  Status scanPrefix(std::string_view prefix,
                    const std::function<bool(std::string_view, std::string_view)>& visit) const;
  Status commit();

 private:
  LmdbTxn(MDB_txn* txn, MDB_dbi dbi) : txn_(txn), dbi_(dbi) {}
  MDB_txn* txn_;
  MDB_dbi dbi_;
};

}  // namespace korvane::db
