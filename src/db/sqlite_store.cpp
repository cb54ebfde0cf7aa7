/*
 * Keeps certificates and settings in an SQLite database, with the values bound as parameters.
 * openSQLiteDB secures the files, connects, creates the tables and gives the first connection to a
 * pool, from which each later operation leases one. The schema, kColumns, readRow, bindFields and
 * the INSERT and UPDATE texts rely on the same column order, so a new column has to be added to
 * all of them alike. Leases are declared before statements, so a statement is finalized before its
 * connection goes back.
 */
#include "db/sqlite_store.h"

#include "db/data_dir.h"
#include "platform/env.h"

namespace korvane::db {
namespace {

// IF NOT EXISTS lets this run at every opening and again on a retry. It also leaves an existing
// table as it is, so a column added here does not reach databases already created. AUTOINCREMENT
// keeps the ID of a deleted record from being given out again.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS certificates ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, domain TEXT NOT NULL, status TEXT NOT NULL, "
    "create_time INTEGER NOT NULL, expire_time INTEGER NOT NULL, public_key TEXT NOT NULL, "
    "private_key TEXT NOT NULL, cert_path TEXT NOT NULL, key_path TEXT NOT NULL, "
    "cert_source TEXT NOT NULL);"
    // Lookups by domain (every record of an nginx import) without a table scan.
    "CREATE INDEX IF NOT EXISTS certificates_domain ON certificates (domain);"
    "CREATE TABLE IF NOT EXISTS config (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// Named columns instead of * fix the positions that readRow reads, 0 to 9.
constexpr const char* kColumns =
    "id, domain, status, create_time, expire_time, public_key, private_key, cert_path, key_path, "
    "cert_source";

Certificate readRow(const Statement& s) {
  // The values fill the struct by position, so this also depends on the order of the fields in
  // Certificate.
  return Certificate{s.int64At(0), s.textAt(1), s.textAt(2), s.int64At(3), s.int64At(4),
                     s.textAt(5),  s.textAt(6), s.textAt(7), s.textAt(8),  s.textAt(9)};
}

// The nine columns after id, in table order.
void bindFields(Statement& s, const Certificate& c) {
  // The ID is left out because an insert lets SQLite assign it, while an update needs it last, for
  // the WHERE clause.
  s.bind(c.Domain).bind(c.Status).bind(c.CreateTime).bind(c.ExpireTime).bind(c.PublicKey);
  s.bind(c.PrivateKey).bind(c.CertPath).bind(c.KeyPath).bind(c.CertSource);
}

constexpr const char* kUpdateSql =
    "UPDATE certificates SET domain = ?, status = ?, create_time = ?, expire_time = ?, "
    "public_key = ?, private_key = ?, cert_path = ?, key_path = ?, cert_source = ? WHERE id = ?";

void bindUpdate(Statement& s, const Certificate& c) {
  bindFields(s, c);
  // The tenth placeholder, after the nine from bindFields.
  s.bind(c.ID);
}

Status runSql(sqlite3* db, std::string_view sql) {
  // prepare compiles only the first statement of a text, so sql must hold just one.
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return fail(stmt.error());
  return stmt->run();
}

Status updateOn(sqlite3* db, const Certificate& record) {
  auto stmt = Statement::prepare(db, kUpdateSql);
  if (!stmt) return fail(stmt.error());
  bindUpdate(*stmt, record);
  return stmt->run();
}

// For statements that return no data. bind has to supply the values in placeholder order; an error
// in it surfaces when run takes its first step.
Status exec(ConnectionPool& pool, std::string_view sql, const std::function<void(Statement&)>& bind) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  auto stmt = Statement::prepare(conn->get(), sql);
  if (!stmt) return fail(stmt.error());
  bind(*stmt);
  return stmt->run();
}

Status createTables(sqlite3* db) {
  char* msg = nullptr;
  // sqlite3_exec runs all the statements in kSchema, which a single prepare would not.
  int rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &msg);
  // The separate message is not needed, as sqliteError reads the text from the connection; freeing
  // a null pointer is allowed.
  sqlite3_free(msg);
  if (rc != SQLITE_OK) return fail(sqliteError(db, rc, "create tables"));
  return {};
}

// Open, ping and schema, as one step that a passing lock may repeat.
Result<SqlitePtr> connectAndPrepare(const std::string& path) {
  SqlitePtr conn;
  // retryTransient looks for the SQLite code inside the wrapped errors, so wrapping must keep it
  // findable for a busy database to be tried again.
  auto attempt = [&]() -> Status {
    auto opened = openConnection(path);
    if (!opened) return failWrap("打开数据库失败", opened.error());
    // Assigning on a repeated try closes the connection left from the one before.
    conn = std::move(*opened);
    if (auto ok = configureConnection(conn.get()); !ok) return failWrap("连接数据库失败", ok.error());
    if (auto ok = ping(conn.get()); !ok) return failWrap("连接数据库失败", ok.error());
    if (auto ok = createTables(conn.get()); !ok) return failWrap("创建表失败", ok.error());
    return {};
  };
  if (auto ok = retryTransient(attempt); !ok) return fail(ok.error());
  return conn;
}

}  // namespace

Result<std::shared_ptr<SQLiteDB>> openSQLiteDB(const std::string& dataDir) {
  if (auto ok = makePrivateDir(dataDir); !ok) return failWrap("创建数据目录失败", ok.error());
  std::string path = platform::joinPath(dataDir, kDatabaseFile);
  // The main file is created before SQLite opens it, so it has mode 0600 from the start; SQLite
  // accepts an empty file as a new database.
  if (auto ok = protectDatabaseFiles(path, true); !ok) return failWrap("保护数据库文件失败", ok.error());
  auto conn = connectAndPrepare(path);
  if (!conn) return fail(conn.error());
  // Opening made the WAL and shared-memory files; they hold the same secrets.
  if (auto ok = protectDatabaseFiles(path, false); !ok)
    return failWrap("保护数据库 WAL/SHM 失败", ok.error());
  return std::make_shared<SQLiteDB>(std::make_shared<ConnectionPool>(path, std::move(*conn)));
}

Status SQLiteDB::AddCertificate(const Certificate& record) {
  // The id column is not listed, so SQLite assigns it and record.ID is ignored.
  return exec(*pool_,
              "INSERT INTO certificates (domain, status, create_time, expire_time, public_key, "
              "private_key, cert_path, key_path, cert_source) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
              [&](Statement& s) { bindFields(s, record); });
}

Status SQLiteDB::DeleteCertificate(int64_t id) {
  // The lease is held here instead of going through exec, because the count of deleted rows
  // belongs to the connection that ran the DELETE and must be read before another user gets it.
  auto conn = pool_->acquire();
  if (!conn) return fail(conn.error());
  auto stmt = Statement::prepare(conn->get(), "DELETE FROM certificates WHERE id = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(id);
  if (auto s = stmt->run(); !s) return s;
  // A number that names no record is not found, as in the key/value store.
  if (sqlite3_changes(conn->get()) == 0) return fail(noRowsError());
  return {};
}

Status SQLiteDB::UpdateCertificate(const Certificate& record) {
  return exec(*pool_, kUpdateSql, [&](Statement& s) { bindUpdate(s, record); });
}

// Applies all the records or, when one fails, none of them. An empty list begins and commits a
// transaction that changes nothing.
Status SQLiteDB::UpdateCertificates(const std::vector<Certificate>& records) {
  auto conn = pool_->acquire();
  if (!conn) return fail(conn.error());
  sqlite3* db = conn->get();
  // IMMEDIATE takes the write lock at the start, so any wait for another writer happens here and
  // not in the middle of the batch.
  if (auto s = runSql(db, "BEGIN IMMEDIATE"); !s) return s;
  for (const auto& record : records) {
    // updateOn works on this same connection because a transaction belongs to one; exec would
    // lease another. On failure the rollback must come before the lease ends, or the next user
    // would get a connection with an open transaction. The update's error is returned, not the
    // rollback's.
    if (auto s = updateOn(db, record); !s) {
      (void)runSql(db, "ROLLBACK");
      return s;
    }
  }
  // A COMMIT that fails as busy leaves the transaction open, so it is rolled back too.
  if (auto s = runSql(db, "COMMIT"); !s) {
    (void)runSql(db, "ROLLBACK");
    return s;
  }
  return {};
}

Status SQLiteDB::SaveConfig(const std::string& key, const std::string& value) {
  // key is the primary key, so saving it again replaces the old row.
  return exec(*pool_, "INSERT OR REPLACE INTO config (key, value) VALUES (?, ?)",
              [&](Statement& s) { s.bind(key).bind(value); });
}

Result<std::string> SQLiteDB::GetConfig(const std::string& key) {
  auto conn = pool_->acquire();
  if (!conn) return fail(conn.error());
  auto stmt = Statement::prepare(conn->get(), "SELECT value FROM config WHERE key = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(key);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // No row means the key was never saved; a saved empty value still yields a row and returns an
  // empty string.
  if (!*row) return fail(noRowsError());
  return stmt->textAt(0);
}

Result<std::vector<Certificate>> SQLiteDB::GetAllCertificates() {
  auto conn = pool_->acquire();
  if (!conn) return fail(conn.error());
  // No ORDER BY is given, so callers must not rely on the order of the records.
  auto stmt = Statement::prepare(conn->get(), std::string("SELECT ") + kColumns + " FROM certificates");
  if (!stmt) return fail(stmt.error());
  std::vector<Certificate> records;
  for (;;) {
    auto row = stmt->step();
    // An error partway discards the rows already read, so callers never get a partial list.
    if (!row) return fail(row.error());
    if (!*row) return records;
    records.push_back(readRow(*stmt));
  }
}

// condition becomes part of the SQL text, so it must be a fixed fragment with placeholders; the
// values go in through bind.
Result<Certificate> SQLiteDB::firstWhere(const char* condition,
                                         const std::function<void(Statement&)>& bind) {
  auto conn = pool_->acquire();
  if (!conn) return fail(conn.error());
  auto stmt = Statement::prepare(
      conn->get(), std::string("SELECT ") + kColumns + " FROM certificates WHERE " + condition + " LIMIT 1");
  if (!stmt) return fail(stmt.error());
  bind(*stmt);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(noRowsError());
  // The row is copied into the result before the statement is finalized and the connection
  // returned.
  return readRow(*stmt);
}

Result<Certificate> SQLiteDB::GetCertificate(int64_t id) {
  return firstWhere("id = ?", [&](Statement& s) { s.bind(id); });
}

Result<Certificate> SQLiteDB::GetDomainCertificate(const std::string& domain) {
  return firstWhere("domain = ?", [&](Statement& s) { s.bind(domain); });
}

}  // namespace korvane::db
