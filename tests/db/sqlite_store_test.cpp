#include "db/sqlite_store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/data_dir.h"
#include "db/db_test_util.h"
#include "support/temp_dir.h"

namespace korvane::db {
namespace {

using testutil::modeOf;
using testutil::sampleRecord;
using testutil::withId;

class SqliteStoreTest : public ::testing::Test {
 protected:
  // Only names the path. A test that calls rawExec before open() has to create the directory
  // first.
  std::string dataDir() const { return dir_.file(".korvane"); }
  std::string dbPath() const { return dataDir() + "/korvane.db"; }
  // Returns null after recording a non-fatal failure, so callers follow it with ASSERT_TRUE(db)
  // before using the pointer.
  std::shared_ptr<SQLiteDB> open() {
    auto db = openSQLiteDB(dataDir());
    EXPECT_TRUE(db.has_value()) << db.error().text();
    return db ? *db : nullptr;
  }
  // Runs SQL on a connection of the test's own.
  void rawExec(const std::string& sql) {
    sqlite3* raw = nullptr;
    // A fatal assertion leaves only this helper; the calling test carries on.
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &raw), SQLITE_OK);
    char* msg = nullptr;
    int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &msg);
    EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "");
    // msg stays null when the SQL succeeds, and sqlite3_free accepts null.
    sqlite3_free(msg);
    sqlite3_close(raw);
  }
  // Gives the first column of the first row, or an empty string if the statement does not prepare
  // or yields no row. It returns a value, so it cannot use ASSERT macros, which need a void
  // function.
  std::string rawText(const std::string& sql) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(dbPath().c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    // The column's text belongs to the statement, so it is copied into out before this call.
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return out;
  }

  testing::TempDir dir_;
};

// The id 77 set on the added records must be ignored: they become 1, 2 and 3. Deleting 3, the
// highest, is the telling case, since numbering by largest id plus one would hand out 3 again; the
// next record has to be 4.
TEST_F(SqliteStoreTest, NumbersRecordsInOrderAndNeverReusesThem) {
  auto db = open();
  ASSERT_TRUE(db);
  for (const char* d : {"a.example", "b.example", "c.example"})
    ASSERT_TRUE(db->AddCertificate(withId(sampleRecord(d), 77)).has_value());
  ASSERT_TRUE(db->DeleteCertificate(3).has_value());
  ASSERT_TRUE(db->AddCertificate(sampleRecord("d.example")).has_value());

  auto all = db->GetAllCertificates();
  ASSERT_TRUE(all.has_value());
  std::vector<std::pair<int64_t, std::string>> seen;
  for (const auto& c : *all) seen.emplace_back(c.ID, c.Domain);
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, std::string>>{
                      {1, "a.example"}, {2, "b.example"}, {4, "d.example"}}));
}

// Updating id 42, which has no row, succeeds but must not insert one: the count stays 1 and the
// ghost domain is not found.
TEST_F(SqliteStoreTest, UnknownIdsAreNoErrorForUpdate) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->AddCertificate(sampleRecord("a.example")).has_value());
  EXPECT_TRUE(db->UpdateCertificate(withId(sampleRecord("ghost.example"), 42)).has_value());
  EXPECT_EQ(db->GetAllCertificates().value_or(std::vector<Certificate>{}).size(), 1u);
  EXPECT_FALSE(db->GetDomainCertificate("ghost.example").has_value());
}

// Several records replaced at once are one transaction: a refusal of any
// leaves every record as it was.
TEST_F(SqliteStoreTest, RecordsReplacedTogetherChangeAllOrNone) {
  auto db = open();
  ASSERT_TRUE(db);
  for (const char* d : {"a.example", "b.example"})
    ASSERT_TRUE(db->AddCertificate(sampleRecord(d)).has_value());
  // The trigger refuses only the second record of the list. A store writing them in order has
  // already changed record 1 by then, so only a rollback can bring its old content back.
  rawExec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON certificates WHEN NEW.domain = 'b.refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto a = withId(sampleRecord("a.example", "new"), 1);
  auto b = withId(sampleRecord("b.refused", "new"), 2);

  EXPECT_FALSE(db->UpdateCertificates({a, b}).has_value());
  EXPECT_EQ(*db->GetCertificate(1), withId(sampleRecord("a.example"), 1));

  // With the trigger gone the same two records go through, which shows that nothing else about
  // them caused the refusal.
  rawExec("DROP TRIGGER refuse;");
  ASSERT_TRUE(db->UpdateCertificates({a, b}).has_value());
  EXPECT_EQ(*db->GetCertificate(1), a);
  EXPECT_EQ(*db->GetCertificate(2), b);
}

TEST_F(SqliteStoreTest, DomainLookupGivesTheFirstRecordInTableOrder) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->AddCertificate(sampleRecord("dup.example", "1")).has_value());
  ASSERT_TRUE(db->AddCertificate(sampleRecord("dup.example", "2")).has_value());
  auto found = db->GetDomainCertificate("dup.example");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, withId(sampleRecord("dup.example", "1"), 1));
  auto missing = db->GetDomainCertificate("none.example");
  ASSERT_FALSE(missing.has_value());
  // A miss must carry the no-rows kind of error and not the key-not-found kind; the two predicates
  // are kept distinct.
  EXPECT_TRUE(isNoRows(missing.error()));
  EXPECT_FALSE(isKeyNotFound(missing.error()));
}

// A database written by an earlier installation, with the schema as it stands.
TEST_F(SqliteStoreTest, ReadsAnExistingDatabaseOfTheSameSchema) {
  // rawExec runs before open() here, and sqlite3_open creates a missing file but not a missing
  // directory.
  ASSERT_EQ(::mkdir(dataDir().c_str(), 0755), 0);
  rawExec(
      "CREATE TABLE certificates (id INTEGER PRIMARY KEY AUTOINCREMENT, domain TEXT NOT NULL, "
      "status TEXT NOT NULL, create_time INTEGER NOT NULL, expire_time INTEGER NOT NULL, "
      "public_key TEXT NOT NULL, private_key TEXT NOT NULL, cert_path TEXT NOT NULL, "
      "key_path TEXT NOT NULL, cert_source TEXT NOT NULL);"
      "CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "INSERT INTO certificates VALUES (7, 'old.example', '待签发', 1, 2, 'pub', 'priv', '/c', "
      "'/k', 'placeholder');"
      "INSERT INTO config VALUES ('reload', 'x');");
  auto db = open();
  ASSERT_TRUE(db);
  Certificate expected{7, "old.example", "待签发", 1, 2, "pub", "priv", "/c", "/k", "placeholder"};
  EXPECT_EQ(db->GetCertificate(7).value_or(Certificate{}), expected);
  EXPECT_EQ(db->GetConfig("reload").value_or("?"), "x");
  ASSERT_TRUE(db->AddCertificate(sampleRecord("new.example")).has_value());
  // AUTOINCREMENT continues from the largest id ever inserted, so after the explicit 7 the new
  // record gets 8.
  EXPECT_EQ(db->GetDomainCertificate("new.example").value_or(Certificate{}).ID, 8);
}

// Directory and file start out as 0755 and 0644, so the 0700 and 0600 found later must come from
// opening the store. The empty file counts as an empty database to SQLite.
TEST_F(SqliteStoreTest, KeepsTheDataPrivateAndInWalMode) {
  ASSERT_EQ(::mkdir(dataDir().c_str(), 0755), 0);
  dir_.write(".korvane/korvane.db", "", 0644);
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->AddCertificate(sampleRecord("a.example")).has_value());

  EXPECT_EQ(modeOf(dataDir()), 0700u);
  // Checked while db is still open, because SQLite normally removes the -wal and -shm files when
  // the last connection closes.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_TRUE(testutil::exists(dbPath() + suffix)) << suffix;
    EXPECT_EQ(modeOf(dbPath() + suffix), 0600u) << suffix;
  }
  // WAL mode is recorded in the database file, so a second connection sees it too.
  EXPECT_EQ(rawText("PRAGMA journal_mode"), "wal");
}

struct Refusal {
  const char* name;
  std::function<void(const testing::TempDir&)> arrange;
  std::string expected;  // "<dir>" stands for the temporary directory
};
// GoogleTest finds this by argument type and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class SqliteRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(SqliteRefusalTest, RefusesWhatIsNotItsOwn) {
  testing::TempDir dir;
  GetParam().arrange(dir);
  auto db = openSQLiteDB(dir.file(".korvane"));
  ASSERT_FALSE(db.has_value());
  std::string expected = GetParam().expected;
  // Replaces the five characters of "<dir>" once; a text without the placeholder is compared as it
  // stands.
  if (auto at = expected.find("<dir>"); at != std::string::npos) expected.replace(at, 5, dir.path());
  EXPECT_EQ(db.error().text(), expected);
}

// The names become part of the test names, so they must be unique and free of spaces. The last
// case has no main database file at all: a bad -wal entry alone is enough for a refusal.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SqliteRefusalTest,
    ::testing::Values(
        Refusal{"DataDirIsLink",
                [](const testing::TempDir& d) {
                  ::mkdir(d.file("real").c_str(), 0700);
                  ::symlink(d.file("real").c_str(), d.file(".korvane").c_str());
                },
                "创建数据目录失败: database directory must be a real directory"},
        Refusal{"DatabaseIsDirectory",
                [](const testing::TempDir& d) {
                  ::mkdir(d.file(".korvane").c_str(), 0700);
                  ::mkdir(d.file(".korvane/korvane.db").c_str(), 0700);
                },
                "保护数据库文件失败: database files must be regular files: <dir>/.korvane/korvane.db"},
        Refusal{"DatabaseIsLink",
                [](const testing::TempDir& d) {
                  ::mkdir(d.file(".korvane").c_str(), 0700);
                  // The link's target is a regular file with mode 0600, so the link itself is the
                  // only reason left to refuse.
                  d.write("elsewhere.db", "", 0600);
                  ::symlink(d.file("elsewhere.db").c_str(), d.file(".korvane/korvane.db").c_str());
                },
                "保护数据库文件失败: database files must be regular files: <dir>/.korvane/korvane.db"},
        Refusal{"WalIsDirectory",
                [](const testing::TempDir& d) {
                  ::mkdir(d.file(".korvane").c_str(), 0700);
                  ::mkdir(d.file(".korvane/korvane.db-wal").c_str(), 0700);
                },
                "保护数据库文件失败: database files must be regular files: "
                "<dir>/.korvane/korvane.db-wal"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace korvane::db
