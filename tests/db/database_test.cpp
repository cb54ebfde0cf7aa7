#include "db/database.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/data_dir.h"
#include "db/db_test_util.h"
#include "db/kv_store.h"
#include "db/sqlite_store.h"
#include "support/temp_dir.h"
#include "util/output.h"

namespace korvane::db {
namespace {

namespace fs = std::filesystem;
using testutil::sampleRecord;
using ::testing::HasSubstr;
using ::testing::StartsWith;

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class InitDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetStoreForTesting();
    util::setColorEnabled(false);
  }
  void TearDown() override { ResetStoreForTesting(); }

 public:
  std::string dataDir() const { return dir_.file(".korvane"); }
  void databaseFileIsDirectory() { fs::create_directories(dataDir() + "/korvane.db"); }

  testing::TempDir dir_;
  decltype(dataDirectory.override({})) useDir_ =
      dataDirectory.override([this]() -> Result<std::string> { return dataDir(); });
  std::shared_ptr<util::StringWriter> out_ = std::make_shared<util::StringWriter>();
  util::ScopedStdout capture_{out_};
};

TEST_F(InitDatabaseTest, UsesSqliteQuietlyWhenItOpens) {
  ASSERT_TRUE(InitDatabase().has_value());
  EXPECT_NE(dynamic_cast<SQLiteDB*>(storeInstance().get()), nullptr);
  EXPECT_EQ(out_->text(), "");
}

// "korvane.db" that SQLite cannot use: the process goes on with the key/value store.
TEST_F(InitDatabaseTest, FallsBackOnceWhenTheDatabaseCannotBeOpened) {
  struct Case {
    const char* name;
    std::function<void(InitDatabaseTest&)> arrange;
    const char* cause;
  };
  std::vector<Case> cases = {
      {"directory", [](InitDatabaseTest& t) { t.databaseFileIsDirectory(); },
       "保护数据库文件失败: database files must be regular files: "},
      {"not a database",
       [](InitDatabaseTest& t) {
         fs::create_directories(t.dataDir());
         t.dir_.write(".korvane/korvane.db", std::string(4096, 'z'), 0600);
       },
       "连接数据库失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetStoreForTesting();
    fs::remove_all(dataDir());
    c.arrange(*this);
    auto before = out_->text().size();

    ASSERT_TRUE(InitDatabase().has_value());
    ASSERT_TRUE(InitDatabase().has_value());
    std::string printed = out_->text().substr(before);
    EXPECT_THAT(printed, StartsWith(std::string("SQLite数据库初始化失败: ") + c.cause));
    EXPECT_EQ(count(printed, "SQLite数据库初始化失败"), 1u);
    EXPECT_EQ(count(printed, "\n"), 3u) << printed;
    EXPECT_NE(dynamic_cast<KVStoreImpl*>(storeInstance().get()), nullptr);

    ASSERT_TRUE(AddCertificateToDBWrapper(sampleRecord("a.example")).has_value());
    auto found = GetCertificateWrapper("a.example");
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ(found->CertPath, sampleRecord("a.example").CertPath);
  }
}

TEST_F(InitDatabaseTest, WhenBothFailEveryCallTriesAgain) {
  databaseFileIsDirectory();
  dir_.write(".korvane/kvstore", "not a directory", 0600);

  for (int call = 1; call <= 2; ++call) {
    auto opened = InitDatabase();
    ASSERT_FALSE(opened.has_value());
    EXPECT_THAT(opened.error().text(), StartsWith("初始化键值存储失败: 创建数据目录失败: "));
    EXPECT_EQ(storeInstance(), nullptr);
    EXPECT_EQ(count(out_->text(), "SQLite数据库初始化失败"), static_cast<size_t>(call));
  }
  // The wrappers hand the same error back untouched.
  std::string initError = InitDatabase().error().text();
  EXPECT_EQ(AddCertificateToDBWrapper(sampleRecord("a.example")).error().text(), initError);
  EXPECT_EQ(DeleteCertificateFromDBWrapper(1).error().text(), initError);
  EXPECT_EQ(GetAllCertificatesWrapper().error().text(), initError);
  EXPECT_EQ(GetCertificateWrapper("a.example").error().text(), initError);
  EXPECT_EQ(UpdateCertificateInDBWrapper(sampleRecord("a.example")).error().text(), initError);

  fs::remove(dataDir() + "/kvstore");
  ASSERT_TRUE(InitDatabase().has_value());
  EXPECT_NE(dynamic_cast<KVStoreImpl*>(storeInstance().get()), nullptr);
}

TEST_F(InitDatabaseTest, NoHomeDirectoryFailsBothWays) {
  auto noHome = dataDirectory.override([]() -> Result<std::string> { return fail("no home"); });
  auto opened = InitDatabase();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "初始化键值存储失败: 获取用户主目录失败: no home");
  EXPECT_THAT(out_->text(), StartsWith("SQLite数据库初始化失败: 获取用户主目录失败: no home\n"));
}

TEST_F(InitDatabaseTest, ConcurrentFirstCallsOpenOneStore) {
  databaseFileIsDirectory();
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<dbInterface>> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      auto store = OpenStore();
      if (store) seen[i] = *store;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count(out_->text(), "SQLite数据库初始化失败"), 1u);
  for (const auto& s : seen) EXPECT_EQ(s, seen.front());
  EXPECT_NE(seen.front(), nullptr);
}

TEST_F(InitDatabaseTest, WrappersReachTheRecordsByDomain) {
  ASSERT_TRUE(AddCertificateToDBWrapper(sampleRecord("a.example", "1")).has_value());
  ASSERT_TRUE(AddCertificateToDBWrapper(sampleRecord("b.example", "2")).has_value());
  auto b = GetCertificateWrapper("b.example");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->ID, 2);
  Certificate changed = *b;
  changed.Status = "过期";
  ASSERT_TRUE(UpdateCertificateInDBWrapper(changed).has_value());
  ASSERT_TRUE(DeleteCertificateFromDBWrapper(1).has_value());
  auto all = GetAllCertificatesWrapper();
  ASSERT_TRUE(all.has_value());
  EXPECT_THAT(*all, ::testing::ElementsAre(changed));
}

}  // namespace
}  // namespace korvane::db
