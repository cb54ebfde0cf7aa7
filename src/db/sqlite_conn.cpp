/*
 * Opens and configures SQLite connections, runs statements on them and lends them out from a pool.
 * acquire takes an idle connection or opens another under retryTransient, and the Lease hands it
 * back when destroyed. Connections are opened without SQLite's own mutex, so only one thread at a
 * time may use one; holding the lease gives that exclusivity. Statements must be gone before their
 * lease ends, and the pool must outlive its leases.
 */
#include "db/sqlite_conn.h"

#include "platform/clock.h"

namespace korvane::db {

int sqliteCode(const Error& e) {
  auto* d = e.find<SqliteError>();
  return d ? d->code : SQLITE_OK;
}

bool isTransientSqlite(const Error& e) {
  int code = sqliteCode(e);
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}


// A step that stays busy runs, waits 100 ms, runs, waits 200 ms and runs a last time; that error
// is returned without another wait. Every try starts from the beginning, so step must be
// repeatable.
Status retryTransient(const std::function<Status()>& step) {
  std::chrono::milliseconds wait{100};
  for (int attempt = 1;; ++attempt) {
    auto done = step();
    if (done || attempt >= kOpenAttempts || !isTransientSqlite(done.error())) return done;
    platform::sleepFor(wait);
    wait *= 2;
  }
}

Error sqliteError(sqlite3* db, int rc, std::string_view what) {
  std::string msg(what);
  msg += ": ";
  // sqlite3_errmsg describes the latest call on the connection, so the error has to be built
  // before anything else runs there.
  msg += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The low byte is the primary code: the extended code 517 (SQLITE_BUSY_SNAPSHOT) becomes 5,
  // SQLITE_BUSY.
  return Error::typed(SqliteError(rc & 0xff), std::move(msg));
}

Result<SqlitePtr> openConnection(const std::string& path) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite usually returns a handle even when opening fails. Owning it before the check closes it,
  // but only after the message has been read from it.
  SqlitePtr db(raw);
  if (rc != SQLITE_OK) return fail(sqliteError(raw, rc, "open " + path));
  sqlite3_extended_result_codes(raw, 0);
  return db;
}

platform::Hook<std::chrono::milliseconds()> busyTimeoutFunc(
    [] { return std::chrono::milliseconds(5000); });

Status configureConnection(sqlite3* db) {
  if (int rc = sqlite3_busy_timeout(db, static_cast<int>(busyTimeoutFunc().count()));
      rc != SQLITE_OK)
    return fail(sqliteError(db, rc, "busy timeout"));
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON"}) {
    auto stmt = Statement::prepare(db, pragma);
    if (!stmt) return fail(stmt.error());
    // Setting the journal mode yields a row, which run steps past.
    if (auto ran = stmt->run(); !ran) return ran;
  }
  return {};
}

Status ping(sqlite3* db) {
  auto stmt = Statement::prepare(db, "SELECT 1");
  if (!stmt) return fail(stmt.error());
  return stmt->run();
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return fail(sqliteError(db, rc, "prepare"));
  }
  return Statement(db, raw);
}

Statement& Statement::bind(int64_t v) {
  // Parameters count from 1 and advance with each bind, so the calls must follow the order of the
  // placeholders.
  int rc = sqlite3_bind_int64(stmt_.get(), next_++, v);
  // The first failure is kept and reported by step, which lets binds be chained without checks.
  if (bindRc_ == SQLITE_OK) bindRc_ = rc;
  return *this;
}

Statement& Statement::bind(std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so v need not outlive the call.
  int rc = sqlite3_bind_text64(stmt_.get(), next_++, v.data(), v.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (bindRc_ == SQLITE_OK) bindRc_ = rc;
  return *this;
}

Result<bool> Statement::step() {
  if (bindRc_ != SQLITE_OK) return fail(sqliteError(db_, bindRc_, "bind"));
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqliteError(db_, rc, "step"));
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

int64_t Statement::int64At(int col) const { return sqlite3_column_int64(stmt_.get(), col); }

std::string Statement::textAt(int col) const {
  // The text is fetched before its size, because fetching may convert the value and change the
  // byte count. SQL NULL gives an empty string.
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), col));
  int size = sqlite3_column_bytes(stmt_.get(), col);
  return text ? std::string(text, static_cast<size_t>(size)) : std::string();
}

namespace {
// Idle connections kept for reuse; more are closed when handed back.
constexpr size_t kMaxIdle = 4;
}  // namespace

ConnectionPool::ConnectionPool(std::string path, SqlitePtr first) : path_(std::move(path)) {
  idle_.push_back(std::move(first));
}

ConnectionPool::Lease::~Lease() {
  // A lease that was moved from holds no connection and returns nothing.
  if (pool_ && conn_) pool_->release(std::move(conn_));
}

Result<ConnectionPool::Lease> ConnectionPool::acquire() {
  {
    // The lock ends with this block, so opening a connection, with its possible waits, does not
    // hold up other threads.
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      SqlitePtr conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
  }
  // A new connection meets the same passing locks as the store's first one
  // (switching to WAL needs a moment alone with the file).
  SqlitePtr conn;
  auto attempt = [&]() -> Status {
    auto opened = openConnection(path_);
    if (!opened) return fail(opened.error());
    if (auto ok = configureConnection(opened->get()); !ok) return ok;
    // Kept only once configured; a connection from a failed try closes with opened.
    conn = std::move(*opened);
    return {};
  };
  if (auto ok = retryTransient(attempt); !ok) return fail(ok.error());
  return Lease(this, std::move(conn));
}

void ConnectionPool::release(SqlitePtr conn) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

}  // namespace korvane::db
