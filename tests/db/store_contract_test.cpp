// The behaviour both back ends share, run against each through a factory.
#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/kv_store.h"
#include "db/sqlite_store.h"
#include "db/db_test_util.h"
#include "support/temp_dir.h"

namespace korvane::db {
namespace {

using testutil::sampleRecord;
using testutil::withId;

// Supplies the static open() that the fixture calls on its Backend parameter. The returned pointer
// shares ownership with the concrete one, so the tests see nothing but dbInterface.
struct SqlBackend {
  static Result<std::shared_ptr<dbInterface>> open(const std::string& dir) {
    auto db = openSQLiteDB(dir);
    if (!db) return fail(db.error());
    return std::shared_ptr<dbInterface>(*db);
  }
};

// Same shape as SqlBackend; a further back end needs only such a struct, an entry in Backends and
// a name in BackendNames.
struct KvBackend {
  static Result<std::shared_ptr<dbInterface>> open(const std::string& dir) {
    auto kv = openKVStore(dir);
    if (!kv) return fail(kv.error());
    return std::shared_ptr<dbInterface>(*kv);
  }
};

// Instantiated once per back end. The base class depends on the type parameter, so the tests have
// to reach these members through this->.
template <class Backend>
class StoreContractTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // Opens the same directory again without clearing it, so earlier records are still there. If
  // opening fails, store_ stays null; when that happens in SetUp, GoogleTest skips the test body.
  void reopen() {
    store_.reset();  // one open handle per store at a time
    auto opened = Backend::open(dataDir());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    store_ = *opened;
  }
  std::string dataDir() const { return dir_.file(".korvane"); }
  dbInterface& store() { return *store_; }

  // Adds the record and returns the number the store gave it.
  int64_t add(const Certificate& c) {
    // The number is found by comparing the ids before and after: {1} and then {1, 2} leave 2.
    // std::set keeps both ranges sorted, as set_difference requires. This works only while nobody
    // else adds records, so the concurrent test calls AddCertificate directly.
    auto before = ids();
    auto added = store().AddCertificate(c);
    EXPECT_TRUE(added.has_value()) << added.error().text();
    auto after = ids();
    std::vector<int64_t> fresh;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(fresh));
    EXPECT_EQ(fresh.size(), 1u);
    // With nothing new, -1 lets the caller go on; the failure is already recorded above.
    return fresh.empty() ? -1 : fresh.front();
  }
  // A failed read records a failure and yields an empty set.
  std::set<int64_t> ids() {
    auto all = store().GetAllCertificates();
    EXPECT_TRUE(all.has_value()) << all.error().text();
    std::set<int64_t> out;
    if (all)
      for (const auto& c : *all) out.insert(c.ID);
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<dbInterface> store_;
};

using Backends = ::testing::Types<SqlBackend, KvBackend>;
class BackendNames {
 public:
  template <class T>
  static std::string GetName(int) {
    // Every type other than SqlBackend is labelled KeyValue, so a third back end needs its own
    // branch here.
    return std::is_same_v<T, SqlBackend> ? "Sql" : "KeyValue";
  }
};
TYPED_TEST_SUITE(StoreContractTest, Backends, BackendNames);

// Reads the record back by id, by domain and in the full list, and the three must agree on every
// field. The expected value takes its id from the store, and ElementsAre also requires that there
// is exactly one record.
TYPED_TEST(StoreContractTest, EveryFieldComesBackAsStored) {
  Certificate c = sampleRecord("example.com");
  c.CreateTime = -5;  // nothing restricts the values
  int64_t id = this->add(c);

  auto byId = this->store().GetCertificate(id);
  ASSERT_TRUE(byId.has_value()) << byId.error().text();
  EXPECT_EQ(*byId, withId(c, id));
  auto byDomain = this->store().GetDomainCertificate("example.com");
  ASSERT_TRUE(byDomain.has_value()) << byDomain.error().text();
  EXPECT_EQ(*byDomain, withId(c, id));
  auto all = this->store().GetAllCertificates();
  ASSERT_TRUE(all.has_value());
  EXPECT_THAT(*all, ::testing::ElementsAre(withId(c, id)));
}

TYPED_TEST(StoreContractTest, MissingEntriesAreReportedAsNotFound) {
  this->add(sampleRecord("example.com"));
  ASSERT_TRUE(this->store().SaveConfig("present", "1").has_value());

  struct Case {
    const char* what;
    std::optional<Error> error;
  };
  // Brings results of different types into one optional error, so they fit one table. An empty
  // optional means the lookup succeeded, which the loop below treats as a failure.
  auto errorOf = [](const auto& r) { return r ? std::nullopt : std::optional<Error>(r.error()); };
  // The domain differs from the stored one only in case, so lookups must be case-sensitive. In the
  // last row one absent key fails the whole GetConfigs call, although the other key exists.
  std::vector<Case> cases = {
      {"record by id", errorOf(this->store().GetCertificate(5'000'000))},
      {"record by domain", errorOf(this->store().GetDomainCertificate("EXAMPLE.COM"))},
      {"config key", errorOf(this->store().GetConfig("absent"))},
      {"one of several config keys", errorOf(this->store().GetConfigs({"present", "absent"}))},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.error.has_value()) << c.what;
    EXPECT_TRUE(isMissingRecord(*c.error)) << c.what << ": " << c.error->text();
  }
}

// The quotes in one value would upset SQL put together from strings, and the empty value must come
// back as a key that is present, not as a missing one.
TYPED_TEST(StoreContractTest, ConfigValuesAreReplacedAndReadTogether) {
  auto& s = this->store();
  ASSERT_TRUE(s.SaveConfig("reload_state", "old").has_value());
  ASSERT_TRUE(s.SaveConfig("other", "值 ' \"").has_value());
  ASSERT_TRUE(s.SaveConfig("reload_state", "new").has_value());
  ASSERT_TRUE(s.SaveConfig("empty", "").has_value());

  EXPECT_EQ(s.GetConfig("reload_state").value_or("?"), "new");
  auto several = s.GetConfigs({"reload_state", "other", "empty"});
  ASSERT_TRUE(several.has_value()) << several.error().text();
  EXPECT_EQ(*several, (std::map<std::string, std::string>{
                          {"reload_state", "new"}, {"other", "值 ' \""}, {"empty", ""}}));
}

// The domain changes along with other fields, so the record must be found under the new domain and
// no longer under the old one. A stale link from old.example would show in the last check.
TYPED_TEST(StoreContractTest, UpdateRewritesTheRecordAndFollowsItsDomain) {
  int64_t id = this->add(sampleRecord("old.example"));
  Certificate changed = withId(sampleRecord("new.example", "b"), id);
  changed.Status = "过期";
  changed.CertSource = "west";
  ASSERT_TRUE(this->store().UpdateCertificate(changed).has_value());

  EXPECT_EQ(this->store().GetCertificate(id).value_or(Certificate{}), changed);
  EXPECT_EQ(this->store().GetDomainCertificate("new.example").value_or(Certificate{}), changed);
  auto old = this->store().GetDomainCertificate("old.example");
  ASSERT_FALSE(old.has_value());
  EXPECT_TRUE(isMissingRecord(old.error())) << old.error().text();
}

TYPED_TEST(StoreContractTest, DeleteRemovesOnlyThatRecord) {
  int64_t gone = this->add(sampleRecord("gone.example"));
  int64_t kept = this->add(sampleRecord("kept.example"));
  ASSERT_TRUE(this->store().DeleteCertificate(gone).has_value());

  EXPECT_EQ(this->ids(), std::set<int64_t>{kept});
  EXPECT_FALSE(this->store().GetCertificate(gone).has_value());
  EXPECT_FALSE(this->store().GetDomainCertificate("gone.example").has_value());
  EXPECT_EQ(this->store().GetDomainCertificate("kept.example").value_or(Certificate{}).ID, kept);
}

// kept is the only record, so kept + 41 cannot exist. Unlike an update of an unknown id in the
// SQLite store, a delete must report the miss.
TYPED_TEST(StoreContractTest, DeleteOfANumberWithoutARecordIsMissingAndChangesNothing) {
  int64_t kept = this->add(sampleRecord("kept.example"));
  auto deleted = this->store().DeleteCertificate(kept + 41);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(isMissingRecord(deleted.error())) << deleted.error().text();
  EXPECT_EQ(this->ids(), std::set<int64_t>{kept});
}

// Two records of one domain: whatever happens to one, the other stays
// reachable by that domain.
TYPED_TEST(StoreContractTest, RecordOfSameDomainStaysFindable) {
  enum class Op { DeleteFirst, DeleteSecond, MoveFirst, MoveSecond };
  for (Op op : {Op::DeleteFirst, Op::DeleteSecond, Op::MoveFirst, Op::MoveSecond}) {
    SCOPED_TRACE(static_cast<int>(op));
    this->reopen();
    // Reopening keeps the previous round's records, one after a delete and two after a move, so
    // they are removed here. ids() returns its own set, which the deletions do not disturb.
    for (int64_t id : this->ids()) ASSERT_TRUE(this->store().DeleteCertificate(id).has_value());
    int64_t first = this->add(sampleRecord("shared.example", "1"));
    int64_t second = this->add(sampleRecord("shared.example", "2"));
    // For MoveSecond this is false, so touched is the second record and other the first.
    bool touchFirst = op == Op::DeleteFirst || op == Op::MoveFirst;
    int64_t touched = touchFirst ? first : second;
    int64_t other = touchFirst ? second : first;
    if (op == Op::DeleteFirst || op == Op::DeleteSecond) {
      ASSERT_TRUE(this->store().DeleteCertificate(touched).has_value());
    } else {
      // The update gives the touched record another domain, which leaves shared.example to the
      // other one alone.
      Certificate moved = withId(sampleRecord("moved.example", "m"), touched);
      ASSERT_TRUE(this->store().UpdateCertificate(moved).has_value());
      EXPECT_EQ(this->store().GetDomainCertificate("moved.example").value_or(Certificate{}).ID,
                touched);
    }
    auto found = this->store().GetDomainCertificate("shared.example");
    ASSERT_TRUE(found.has_value()) << found.error().text();
    // Must hold whichever of the two records the lookup gave before the change.
    EXPECT_EQ(found->ID, other);
  }
}

TYPED_TEST(StoreContractTest, EverythingSurvivesReopening) {
  int64_t id = this->add(sampleRecord("example.com"));
  ASSERT_TRUE(this->store().SaveConfig("k", "v").has_value());
  // The old handle is dropped before the new one opens, so what is read below has to come from
  // disk.
  this->reopen();

  EXPECT_EQ(this->store().GetCertificate(id).value_or(Certificate{}),
            withId(sampleRecord("example.com"), id));
  EXPECT_EQ(this->store().GetConfig("k").value_or("?"), "v");
}

// Eight threads add ten records each under distinct domains such as t3-7.example, and each reads
// its own record back at once. Config keys are one per thread, overwritten ten times.
TYPED_TEST(StoreContractTest, ConcurrentWritersAndReadersLoseNothing) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  // Workers only count their failures; the total is checked once they have all been joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run; the other captures outlive the
    // threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string domain = "t" + std::to_string(t) + "-" + std::to_string(i) + ".example";
        if (!this->store().AddCertificate(sampleRecord(domain)).has_value()) ++failures;
        if (!this->store().GetDomainCertificate(domain).has_value()) ++failures;
        if (!this->store().SaveConfig("k" + std::to_string(t), domain).has_value()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 * 10 = 80 distinct ids: a number given out twice or a lost write would make the set smaller.
  EXPECT_EQ(this->ids().size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace korvane::db
