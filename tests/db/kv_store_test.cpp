#include "db/kv_store.h"

#include <lmdb.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/cert_json.h"
#include "db/db_test_util.h"
#include "support/fault_env.h"
#include "support/file_helpers.h"
#include "support/temp_dir.h"
#include "util/output.h"

namespace korvane::db {
namespace {

namespace fs = std::filesystem;
using testutil::fixClockNs;
using testutil::modeOf;
using testutil::sampleRecord;
using testutil::withId;
using ::testing::HasSubstr;

// 2023-11-14 22:13:20 UTC plus the part that picks the record number.
constexpr int64_t kBaseNs = 1'700'000'000'000'000'000;

class KvStoreTest : public ::testing::Test {
 protected:
  std::string dataDir() const { return dir_.file(".korvane"); }
  std::string kvDir() const { return dataDir() + "/kvstore"; }
  std::shared_ptr<KVStoreImpl> open() {
    auto kv = openKVStore(dataDir());
    EXPECT_TRUE(kv.has_value()) << kv.error().text();
    return kv ? *kv : nullptr;
  }
  Status addAt(KVStoreImpl& kv, int64_t recordNs, const Certificate& c) {
    auto clock = fixClockNs(kBaseNs + recordNs);
    return kv.AddCertificate(c);
  }
  std::vector<int64_t> listedIds(KVStoreImpl& kv) {
    std::vector<int64_t> ids;
    for (const auto& c : kv.GetAllCertificates().value_or(std::vector<Certificate>{})) ids.push_back(c.ID);
    return ids;
  }

  // Raw access to the store's files, with the store closed.
  void rawPut(const std::string& key, const std::string& value) {
    withRawTxn(0, [&](MDB_txn* txn, MDB_dbi dbi) {
      MDB_val k{key.size(), const_cast<char*>(key.data())}, v{value.size(), const_cast<char*>(value.data())};
      ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    });
  }
  std::string rawGet(const std::string& key) {
    std::string out = "<missing>";
    withRawTxn(MDB_RDONLY, [&](MDB_txn* txn, MDB_dbi dbi) {
      MDB_val k{key.size(), const_cast<char*>(key.data())}, v{};
      if (mdb_get(txn, dbi, &k, &v) == 0) out.assign(static_cast<char*>(v.mv_data), v.mv_size);
    });
    return out;
  }
  template <class Fn>
  void withRawTxn(unsigned flags, Fn fn) {
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    ASSERT_EQ(mdb_env_open(env, kvDir().c_str(), 0, 0600), 0);
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, flags, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
    fn(txn, dbi);
    if (flags & MDB_RDONLY) mdb_txn_abort(txn);
    else EXPECT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
  }

  testing::TempDir dir_;
};

TEST_F(KvStoreTest, RecordNumberComesFromTheClockNotTheCaller) {
  auto kv = open();
  ASSERT_TRUE(kv);
  ASSERT_TRUE(addAt(*kv, 123'456'789, withId(sampleRecord("a.example"), 5)).has_value());
  EXPECT_EQ(listedIds(*kv), std::vector<int64_t>{456'789});
}

TEST_F(KvStoreTest, RepeatedClockNumberNeverOverwritesARecord) {
  auto kv = open();
  ASSERT_TRUE(kv);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(addAt(*kv, 999'998, sampleRecord("r" + std::to_string(i) + ".example")).has_value());

  EXPECT_EQ(kv->GetCertificate(999'998).value_or(Certificate{}).Domain, "r0.example");
  EXPECT_EQ(kv->GetCertificate(999'999).value_or(Certificate{}).Domain, "r1.example");
  EXPECT_EQ(kv->GetCertificate(0).value_or(Certificate{}).Domain, "r2.example");
}

TEST_F(KvStoreTest, ListsRecordsInKeyTextOrder) {
  auto kv = open();
  ASSERT_TRUE(kv);
  for (int64_t id : {100, 20, 9, 10})
    ASSERT_TRUE(addAt(*kv, id, sampleRecord("n" + std::to_string(id) + ".example")).has_value());
  EXPECT_EQ(listedIds(*kv), (std::vector<int64_t>{10, 100, 20, 9}));
}

TEST_F(KvStoreTest, DeletingAnUnknownNumberFailsWithKeyNotFound) {
  auto kv = open();
  ASSERT_TRUE(kv);
  ASSERT_TRUE(addAt(*kv, 1, sampleRecord("a.example")).has_value());
  auto deleted = kv->DeleteCertificate(2);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().text(), "Key not found");
  EXPECT_FALSE(isNoRows(deleted.error()));
  EXPECT_EQ(listedIds(*kv), std::vector<int64_t>{1});
}

TEST_F(KvStoreTest, DomainLookupGivesTheLastWrittenRecord) {
  auto kv = open();
  ASSERT_TRUE(kv);
  ASSERT_TRUE(addAt(*kv, 5, sampleRecord("dup.example", "1")).has_value());
  ASSERT_TRUE(addAt(*kv, 3, sampleRecord("dup.example", "2")).has_value());
  EXPECT_EQ(kv->GetDomainCertificate("dup.example").value_or(Certificate{}).ID, 3);
  ASSERT_TRUE(kv->UpdateCertificate(withId(sampleRecord("dup.example", "1b"), 5)).has_value());
  // Same domain: the entry stays with the record that wrote it last.
  EXPECT_EQ(kv->GetDomainCertificate("dup.example").value_or(Certificate{}).ID, 3);
}

TEST_F(KvStoreTest, UpdateOfAnUnknownNumberStoresTheRecordUnderIt) {
  auto kv = open();
  ASSERT_TRUE(kv);
  ASSERT_TRUE(kv->UpdateCertificate(withId(sampleRecord("new.example"), 77)).has_value());
  EXPECT_EQ(kv->GetDomainCertificate("new.example").value_or(Certificate{}),
            withId(sampleRecord("new.example"), 77));
}

TEST_F(KvStoreTest, StoresTheDocumentedKeysAndJson) {
  {
    auto kv = open();
    ASSERT_TRUE(kv);
    ASSERT_TRUE(addAt(*kv, 42, sampleRecord("a.example")).has_value());
    ASSERT_TRUE(kv->SaveConfig("reload_state", "{\"x\":1}").has_value());
  }
  EXPECT_EQ(rawGet("domain:a.example"), "42");
  EXPECT_EQ(rawGet("config:reload_state"), "{\"x\":1}");
  auto json = nlohmann::json::parse(rawGet("cert:42"), nullptr, false);
  ASSERT_TRUE(json.is_object());
  Certificate c = sampleRecord("a.example");
  EXPECT_EQ(json, (nlohmann::json{{"ID", 42},
                                  {"Domain", c.Domain},
                                  {"Status", c.Status},
                                  {"CreateTime", c.CreateTime},
                                  {"ExpireTime", c.ExpireTime},
                                  {"PublicKey", c.PublicKey},
                                  {"PrivateKey", c.PrivateKey},
                                  {"CertPath", c.CertPath},
                                  {"KeyPath", c.KeyPath},
                                  {"CertSource", c.CertSource}}));
}

TEST_F(KvStoreTest, ARecordThatDoesNotDecodeFailsTheListing) {
  { ASSERT_TRUE(open()); }
  rawPut("cert:5", "{\"ID\": 5, \"Domain\": 7}");
  rawPut("cert:6", "{\"ID\": 6, \"Domain\": \"ok.example\"}");
  rawPut("domain:bad.example", "5");
  auto kv = open();
  ASSERT_TRUE(kv);
  auto all = kv->GetAllCertificates();
  ASSERT_FALSE(all.has_value());
  EXPECT_FALSE(isMissingRecord(all.error()));
  auto one = kv->GetDomainCertificate("bad.example");
  ASSERT_FALSE(one.has_value());
  EXPECT_FALSE(isMissingRecord(one.error()));
  EXPECT_EQ(kv->GetCertificate(6).value_or(Certificate{}).Domain, "ok.example");
}

TEST(CertificateJsonTest, DecodeErrorQuotesNoneOfTheRecord) {
  for (std::string text : {"{\"ID\":5,\"PrivateKey\":\"-----BEGIN PRIVATE KEY-----\nMC4C\"}",
                           "{\"ID\":5,\"PrivateKey\":\"-----BEGIN PRIVATE KEY-----MC4C",
                           "{\"ID\":5e999999,\"PrivateKey\":\"-----BEGIN PRIVATE KEY-----\"}"}) {
    auto record = decodeCertificate(text);
    ASSERT_FALSE(record.has_value()) << text;
    EXPECT_THAT(record.error().text(), ::testing::StartsWith("decode certificate record: "));
    for (const char* secret : {"BEGIN", "MC4C", "999999", "json.exception"})
      EXPECT_THAT(record.error().text(), ::testing::Not(HasSubstr(secret)));
  }
}

TEST_F(KvStoreTest, KeepsItsFilesPrivate) {
  ASSERT_TRUE(open());
  EXPECT_EQ(modeOf(dataDir()), 0700u);
  EXPECT_EQ(modeOf(kvDir()), 0700u);
  for (const char* file : {"data.mdb", "lock.mdb"}) EXPECT_EQ(modeOf(kvDir() + "/" + file), 0600u) << file;
}

std::string localStamp(int64_t unixSeconds) {
  std::time_t t = unixSeconds;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

TEST_F(KvStoreTest, ABrokenStoreIsSetAsideAndAFreshOneOpens) {
  ASSERT_TRUE(fs::create_directories(kvDir()));
  dir_.write(".korvane/kvstore/data.mdb", std::string(8192, 'x'), 0600);
  auto out = std::make_shared<util::StringWriter>();
  util::ScopedStdout capture(out);
  auto clock = fixClockNs(kBaseNs);

  auto kv = open();
  ASSERT_TRUE(kv);
  std::string aside = kvDir() + ".broken." + localStamp(kBaseNs / 1'000'000'000);
  EXPECT_EQ(testing::readAll(aside + "/data.mdb"), std::string(8192, 'x'));
  EXPECT_THAT(out->text(), HasSubstr(aside));
  ASSERT_TRUE(kv->SaveConfig("k", "v").has_value());
  EXPECT_EQ(kv->GetConfig("k").value_or("?"), "v");
}

TEST_F(KvStoreTest, FailingToSetAsideReportsBothErrors) {
  ASSERT_TRUE(fs::create_directories(kvDir()));
  dir_.write(".korvane/kvstore/data.mdb", std::string(8192, 'x'), 0600);
  testing::FaultEnv faults;
  faults.arm(testing::FaultOp::Rename, {.error = EXDEV});
  platform::ScopedEnv scoped(faults);

  auto kv = openKVStore(dataDir());
  ASSERT_FALSE(kv.has_value());
  EXPECT_THAT(kv.error().text(), HasSubstr(mdb_strerror(MDB_INVALID)));
  EXPECT_THAT(kv.error().text(), HasSubstr(std::strerror(EXDEV)));
  EXPECT_TRUE(testutil::exists(kvDir() + "/data.mdb"));
}

}  // namespace
}  // namespace korvane::db
