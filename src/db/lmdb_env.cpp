/*
 * Wraps LMDB's C handles in owning objects and turns its result codes into errors. An LmdbEnv
 * holds the environment and the handle of its unnamed database; an LmdbTxn is begun on it and
 * carries a copy of that handle. The transaction does not keep its environment alive, so the
 * environment must outlive it. Values from get are copies, while scanPrefix passes views that are
 * good only during the visit.
 */
#include "db/lmdb_env.h"

#include <functional>
#include <utility>

namespace korvane::db {
namespace {

// Address space only: the file grows with the data, not to this size.
constexpr size_t kMapSize = size_t{1} << 30;

MDB_val valOf(std::string_view s) {
  // MDB_val has no const form; the cast is sound because LMDB only reads the keys and values given
  // to it here.
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}
std::string_view viewOf(const MDB_val& v) {
  return {static_cast<const char*>(v.mv_data), v.mv_size};
}

}  // namespace

Error lmdbError(int rc, std::string_view what) {
  return Error::typed(LmdbError(rc), std::string(what) + ": " + mdb_strerror(rc));
}

Result<std::shared_ptr<LmdbEnv>> LmdbEnv::open(const std::string& dir) {
  MDB_env* env = nullptr;
  if (int rc = mdb_env_create(&env); rc != 0) return fail(lmdbError(rc, "mdb_env_create"));
  int rc = mdb_env_set_mapsize(env, kMapSize);
  // Transactions may run on any thread of the agent's workers.
  if (rc == 0) rc = mdb_env_open(env, dir.c_str(), MDB_NOTLS, 0600);
  if (rc != 0) {
    // LMDB requires the handle to be closed even when mdb_env_open fails.
    mdb_env_close(env);
    return fail(lmdbError(rc, "open " + dir));
  }
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  // A database handle must be opened inside a transaction, and committing that transaction makes
  // it usable by later ones.
  rc = mdb_txn_begin(env, nullptr, 0, &txn);
  if (rc == 0) {
    rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
    // The comma expression aborts and keeps the original code. A failed commit has already freed
    // the transaction, so it needs no abort.
    rc = rc == 0 ? mdb_txn_commit(txn) : (mdb_txn_abort(txn), rc);
  }
  if (rc != 0) {
    mdb_env_close(env);
    return fail(lmdbError(rc, "open database in " + dir));
  }
  return std::shared_ptr<LmdbEnv>(new LmdbEnv(env, dbi));
}

LmdbEnv::~LmdbEnv() { mdb_env_close(env_); }

Result<LmdbTxn> LmdbTxn::begin(const LmdbEnv& env, bool write) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env.env(), nullptr, write ? 0 : MDB_RDONLY, &txn);
  if (rc != 0) return fail(lmdbError(rc, "begin transaction"));
  return LmdbTxn(txn, env.dbi());
}

// The source is left null, so only one of the two destructors aborts the transaction.
LmdbTxn::LmdbTxn(LmdbTxn&& o) noexcept : txn_(std::exchange(o.txn_, nullptr)), dbi_(o.dbi_) {}

LmdbTxn::~LmdbTxn() {
  if (txn_) mdb_txn_abort(txn_);
}

Result<std::optional<std::string>> LmdbTxn::get(std::string_view key) const {
  MDB_val k = valOf(key), v{};
  int rc = mdb_get(txn_, dbi_, &k, &v);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc != 0) return fail(lmdbError(rc, "get"));
  // Copied, because LMDB's pointer is valid only until the next write or the end of the
  // transaction.
  return std::string(viewOf(v));
}

Result<bool> LmdbTxn::put(std::string_view key, std::string_view value, bool noOverwrite) {
  MDB_val k = valOf(key), v = valOf(value);
  int rc = mdb_put(txn_, dbi_, &k, &v, noOverwrite ? MDB_NOOVERWRITE : 0);
  if (rc == MDB_KEYEXIST) return false;
  if (rc != 0) return fail(lmdbError(rc, "put"));
  return true;
}

Result<bool> LmdbTxn::del(std::string_view key) {
  MDB_val k = valOf(key);
  int rc = mdb_del(txn_, dbi_, &k, nullptr);
  if (rc == MDB_NOTFOUND) return false;
  if (rc != 0) return fail(lmdbError(rc, "delete"));
  return true;
}

Status LmdbTxn::scanPrefix(std::string_view prefix,
                           const std::function<bool(std::string_view, std::string_view)>& visit) const {
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(txn_, dbi_, &cursor); rc != 0) return fail(lmdbError(rc, "cursor"));
  // Closes the cursor on every return, before the transaction can end.
  std::unique_ptr<MDB_cursor, decltype(&mdb_cursor_close)> guard(cursor, mdb_cursor_close);
  MDB_val k = valOf(prefix), v{};
  // MDB_SET_RANGE lands on the first key not below the prefix and writes that key into k. As keys
  // are sorted, the first one without the prefix ends the scan: for "cert:" that may be a
  // "config:" key.
  for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
    if (rc == MDB_NOTFOUND) return {};
    if (rc != 0) return fail(lmdbError(rc, "scan"));
    std::string_view key = viewOf(k);
    if (!key.starts_with(prefix)) return {};
    if (!visit(key, viewOf(v))) return {};
  }
}

Status LmdbTxn::commit() {
  // LMDB frees the transaction even when the commit fails, so the pointer is cleared first to keep
  // the destructor from aborting it again.
  int rc = mdb_txn_commit(std::exchange(txn_, nullptr));
  if (rc != 0) return fail(lmdbError(rc, "commit"));
  return {};
}

}  // namespace korvane::db
