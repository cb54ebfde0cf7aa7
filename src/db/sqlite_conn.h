// SQLite connections: a small pool whose every new connection gets the same
// settings, statements with bound parameters, and the retry of passing
// errors (busy, locked).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/hook.h"
#include "platform/hook.h"

namespace korvane::db {

// An SQLite result code (primary code, e.g. SQLITE_BUSY).
struct SqliteError : platform::ErrorDetail {
  explicit SqliteError(int c) : code(c) {}
  int code;
};
// The primary SQLite code in the chain, or SQLITE_OK.
int sqliteCode(const Error& e);
// Busy and locked pass once the other connection lets go.
bool isTransientSqlite(const Error& e);

inline constexpr int kOpenAttempts = 3;
// Runs step until it succeeds, fails with a lasting error, or has been tried
// kOpenAttempts times; the wait doubles from 100 ms.
Status retryTransient(const std::function<Status()>& step);

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteClose>;

// Opens one connection to an existing or new database file.
Result<SqlitePtr> openConnection(const std::string& path);
// How long a statement waits for another connection's lock (5000 ms);
// tests that hold a lock on purpose shorten it.
extern platform::Hook<std::chrono::milliseconds()> busyTimeoutFunc;
// The settings of every connection: the busy timeout (first, so the others
// wait for locks too), journal mode WAL, foreign keys on.
Status configureConnection(sqlite3* db);
// A trivial query, proving the connection works.
Status ping(sqlite3* db);

class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, std::string_view sql);

  Statement& bind(int64_t v);
  Statement& bind(std::string_view v);
  // SQLITE_ROW: true; SQLITE_DONE: false.
  Result<bool> step();
  Status run();  // steps to the end

  int64_t int64At(int col) const;
  std::string textAt(int col) const;

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  Statement(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  int next_ = 1;
  int bindRc_ = SQLITE_OK;
};

// The SQLite error of a connection: "what: message".
Error sqliteError(sqlite3* db, int rc, std::string_view what);

class ConnectionPool {
 public:
  // Starts with one connection that is already open.
  ConnectionPool(std::string path, SqlitePtr first);

  class Lease {
   public:
    Lease(ConnectionPool* pool, SqlitePtr conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = default;
    ~Lease();
    sqlite3* get() const { return conn_.get(); }

   private:
    ConnectionPool* pool_;
    SqlitePtr conn_;
  };

  // An idle connection, or a new one when all are in use.
  Result<Lease> acquire();

 private:
  void release(SqlitePtr conn);
  std::string path_;
  std::mutex mu_;
  std::vector<SqlitePtr> idle_;
};

}  // namespace korvane::db
