// The prepare queue and its dispatch: which ids are queued, one batch at a
// time, the 30 s wait after a failure on an injected clock, IIS ids set
// aside, one prepare error per block (kept by nginx), and the heartbeat
// reply hand-over.
#include "platform/hook.h"
#include "support/fake_clock.h"
#include "agent/prepare_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/heartbeat.h"
#include "agent/ops/iis.h"
#include "agent/ops/nginx.h"
#include "agent/work_dir.h"
#include "config/store.h"
#include "nginx/discovery/registry.h"
#include "nginx/discovery/registry_lookup.h"
#include "nginx/discovery/scan_support.h"
#include "nginx/managed/challenge_dirs.h"
#include "nginx/managed/prepare.h"
#include "nginx/operations.h"
#include "platform/cancel.h"
#include "platform/clock.h"
#include "support/file_helpers.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace korvane::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Batches = std::vector<std::vector<std::string>>;
using nginx::nginxRegistry;
using nginx::nginxScanRecord;
using nginx::NginxSettings;

// Records batches; a batch can be held until the test lets it go.
class FakePreparer {
 public:
  // Notes the batch before it can block, so a test sees which ids came in while the batch is still
  // held. mu_ stays locked for the whole call except inside the wait on released_, which is what
  // lets batches(), waitEntered() and release() get in meanwhile.
  prepareResults operator()(const std::vector<std::string>& ids) {
    std::unique_lock lock(mu_);
    batches_.push_back(ids);
    // Overlap can show up while a batch is held: the wait below gives up mu_, so a second call
    // would raise running_ to 2 and maxRunning_ would keep that peak.
    if (++running_ > maxRunning_) maxRunning_ = running_;
    entered_.notify_all();
    released_.wait(lock, [this] { return !hold_; });
    --running_;
    if (throws_) throw std::runtime_error("boom");
    prepareResults out;
    // An id ends in one of three ways: an error if it is in failing_, no entry at all if it is in
    // silent_, otherwise an entry with an empty block id and no error. failing_ is asked first, so
    // an id in both sets fails.
    for (const auto& id : ids) {
      if (failing_.contains(id))
        out[id] = {"", Error("cannot prepare " + id)};
      else if (!silent_.contains(id))
        out[id] = {"", std::nullopt};
    }
    return out;
  }
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Counts batches since the fake was made, not those in flight, and has no time limit: a batch
  // that never comes blocks the test.
  void waitEntered(size_t batches) {
    std::unique_lock lock(mu_);
    entered_.wait(lock, [&] { return batches_.size() >= batches; });
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    released_.notify_all();
  }
  Batches batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  int maxRunning() {
    std::lock_guard lock(mu_);
    return maxRunning_;
  }
  // Read by the worker under mu_ but set by tests without it, so a test changes these while no
  // batch is running: before the first enqueue or after waitIdle().
  std::set<std::string> failing_, silent_;
  bool throws_ = false;

 private:
  std::mutex mu_;
  std::condition_variable entered_, released_;
  Batches batches_;
  bool hold_ = false;
  int running_ = 0, maxRunning_ = 0;
};

class PrepareQueueTest : public ::testing::Test {
 protected:
  // release() has to come before waitIdle(): a batch still held, say after a failed assertion,
  // would not finish and the wait would not return.
  void TearDown() override {
    fake_.release();
    queue_.waitIdle();
  }

  testing::InTempDir cwd_;
  testing::CapturedLog log_;
  // clock_ reads this through its lambda, so a test moves time by assigning now_, and time stands
  // still otherwise.
  platform::TimePoint now_ =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  korvane::testing::FakeClock clock_{[this] { return now_; }};
  FakePreparer fake_;
  // Members are destroyed in reverse order: queue_ first, then this override, then fake_. The fake
  // thus outlives both the hook that points to it and the queue; keep that order when adding
  // members.
  decltype(prepareFunc.override({})) prepare_ =
      prepareFunc.override([this](const std::vector<std::string>& ids) { return fake_(ids); });
  prepareQueue queue_;
};

TEST_F(PrepareQueueTest, QueuesEachIdOnceAndPreparesOneBatchAtATime) {
  fake_.hold();
  // Six entries leave two ids: the second a is a repeat, "bad id" holds a space, 129 characters is
  // one over the longest accepted length and the empty text is no id.
  queue_.enqueue({"a", "b", "a", "bad id", std::string(129, 'x'), ""});
  // Without this wait the ids queued next could still join the first batch, and the expected split
  // into two batches would depend on timing.
  fake_.waitEntered(1);
  // While the first batch runs: a is still queued, c and d wait for the next.
  queue_.enqueue({"a", "c"});
  // c is already pending and b is in the batch under way, so d is all this call adds; the next
  // batch keeps queue order, c then d.
  queue_.enqueue({"d", "c", "b"});
  fake_.release();
  queue_.waitIdle();
  EXPECT_EQ(fake_.batches(), (Batches{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(fake_.maxRunning(), 1);

  // Done ids may come again, and a new worker takes them.
  queue_.enqueue({"b", std::string(128, 'x'), "site:1_a.b-c"});
  queue_.waitIdle();
  // 128 characters is the longest id accepted, and colon, underscore, dot and hyphen are allowed
  // inside one.
  EXPECT_EQ(fake_.batches().back(),
            (std::vector<std::string>{"b", std::string(128, 'x'), "site:1_a.b-c"}));
}

TEST_F(PrepareQueueTest, AFailedIdWaitsThirtySeconds) {
  fake_.failing_ = {"bad"};
  queue_.enqueue({"bad", "good"});
  queue_.waitIdle();
  EXPECT_THAT(log_.text(), ::testing::HasSubstr("[prepare] bad: cannot prepare bad\n"));
  EXPECT_THAT(log_.text(), ::testing::Not(::testing::HasSubstr("good")));

  struct Step {
    std::chrono::seconds after;
    bool prepared;
  };
  // The steps count from the first failure and not from each other. Asking at +10 s and +29 s
  // prepares nothing and must not restart the wait: counted from +29 s, the try at +31 s would be
  // 2 s in and refused as well.
  const platform::TimePoint failedAt = now_;
  for (const Step& s : {Step{std::chrono::seconds(10), false}, Step{std::chrono::seconds(29), false},
                        Step{std::chrono::seconds(31), true}}) {
    now_ = failedAt + s.after;
    const size_t before = fake_.batches().size();
    queue_.enqueue({"bad"});
    queue_.waitIdle();
    EXPECT_EQ(fake_.batches().size(), before + (s.prepared ? 1 : 0)) << s.after.count();
  }
  // Failed again at +31 s; once it succeeds its failure time is gone.
  fake_.failing_.clear();
  // The retry at +31 s failed and began a new wait, so the clock goes to +62 s, 31 s past that
  // failure, before bad is tried again.
  now_ += std::chrono::seconds(31);
  queue_.enqueue({"bad", "good"});
  queue_.waitIdle();
  queue_.enqueue({"bad"});
  queue_.waitIdle();
  EXPECT_EQ(fake_.batches().back(), std::vector<std::string>{"bad"});
}

// The worker runs under the stop of the thread that queued the work: the
// stop reaches the batch under way, the ids still pending are dropped, and
// an id the stop cut short is no failure that holds it back.
TEST_F(PrepareQueueTest, TheWorkerEndsWithTheStopOfTheThreadThatQueuedIt) {
  std::mutex mu;
  Batches batches;
  std::atomic<bool> heard = false;
  auto stopped = prepareFunc.override([&](const std::vector<std::string>& ids) {
    bool first = false;
    {
      std::lock_guard lock(mu);
      batches.push_back(ids);
      first = batches.size() == 1;
    }
    prepareResults out;
    if (!first) return out;
    // Asked on the worker's own thread, so true means the stop of the queueing thread is also the
    // worker's. Five seconds bound the wait if it does not arrive.
    heard = korvane::testing::waitUntil([] { return platform::threadStop().cancelled(); },
                                        std::chrono::seconds(5));
    // The Stopped type sets this error apart from a plain failure, which would hold the id back
    // for 30 s.
    for (const auto& id : ids) out[id] = {"", Error::typed(platform::Stopped{}, "stopped")};
    return out;
  });
  auto seen = [&] {
    std::lock_guard lock(mu);
    return batches;
  };
  platform::CancelToken stop;
  {
    // The scope covers the first enqueue alone. b is queued after it has ended, yet is dropped as
    // well, because the worker that would take it runs under stop.
    platform::ScopedThreadStop scope(stop);
    queue_.enqueue({"a"});
  }
  ASSERT_TRUE(korvane::testing::waitUntil([&] { return !seen().empty(); }, std::chrono::seconds(5)));
  queue_.enqueue({"b"});
  stop.cancel();
  queue_.join();
  EXPECT_TRUE(heard);
  EXPECT_EQ(seen(), (Batches{{"a"}}));

  // now_ has not moved, so a comes through at once because its stopped run set no wait; b was
  // dropped rather than left pending and has to be queued again.
  queue_.enqueue({"a", "b"});
  queue_.join();
  EXPECT_EQ(seen().back(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(PrepareQueueTest, MissingResultsCountAsSuccessAndAThrowingBatchFailsItsIds) {
  fake_.silent_ = {"quiet"};
  queue_.enqueue({"quiet"});
  queue_.waitIdle();
  // The clock stands still, so a second batch for quiet shows that a missing result set no failure
  // time.
  queue_.enqueue({"quiet"});
  queue_.waitIdle();
  EXPECT_EQ(fake_.batches().size(), 2u);

  fake_.throws_ = true;
  queue_.enqueue({"x"});
  queue_.waitIdle();
  EXPECT_THAT(log_.text(), ::testing::HasSubstr("[prepare] x: prepare: boom\n"));
  fake_.throws_ = false;
  // x failed at this same moment and is still waiting, so y goes alone.
  queue_.enqueue({"x", "y"});
  queue_.waitIdle();
  EXPECT_EQ(fake_.batches().back(), std::vector<std::string>{"y"});
}

// ---- dispatch and records --------------------------------------------------------

class PrepareDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installed_.emplace(nginx::installNginxOperations);
    ASSERT_TRUE(config::InitConfig());
    // A scan record whose instance is gone: the nginx side fails with a block.
    ASSERT_TRUE(nginx::updateNginxRegistry([](nginxRegistry& r) -> Status {
      nginxScanRecord rec;
      rec.Site.BindingID = "ngx-1";
      rec.Site.BlockID = "ngx-block";
      rec.Site.InstanceID = "gone";
      r.Scans["ngx-1"] = rec;
      // Seeds an earlier failure, so the test can see the success of iis-4 clear it.
      r.PrepareErrors["iis-ok-block"] = {"old failure", platform::now()};
      return {};
    }));
  }
  std::map<std::string, prepareFailure> stored() const {
    auto r = nginx::loadNginxRegistry();
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->PrepareErrors : std::map<std::string, prepareFailure>{};
  }

  testing::InTempDir cwd_;
  std::optional<platform::ScopedInstall> installed_;
  std::vector<std::vector<std::string>> iisCalls_;
  decltype(iisOps().isIISBindingFunc.override({})) isIIS_ =
      iisOps().isIISBindingFunc.override(
          [](const std::string& id) { return id.starts_with("iis-"); });
  // The answer is the same whatever ids are asked. iis-block mixes one success with two different
  // errors, which shows whose message is kept.
  decltype(iisOps().prepareIISBindingsFunc.override({})) iis_ =
      iisOps().prepareIISBindingsFunc.override([this](const std::vector<std::string>& ids) {
        iisCalls_.push_back(ids);
        return prepareResults{
            {"iis-1", {"iis-block", Error("first failure")}},
            {"iis-2", {"iis-block", Error("second failure")}},
            {"iis-3", {"iis-block", std::nullopt}},
            {"iis-4", {"iis-ok-block", std::nullopt}},
        };
      });
};

TEST_F(PrepareDispatchTest, SplitsIISIdsAndRecordsOneMessagePerBlock) {
  auto [iis, others] = splitIISBindings({"iis-3", "ngx-1", "iis-1", "other"});
  EXPECT_THAT(iis, ElementsAre("iis-3", "iis-1"));
  EXPECT_THAT(others, ElementsAre("ngx-1", "other"));

  // iis-3, iis-1 and iis-2 share iis-block: the success of iis-3 comes first but does not clear
  // the block, and iis-1 stands before iis-2, so its message is the one recorded.
  auto r = prepareAndRecord({"iis-3", "ngx-1", "iis-1", "iis-2", "iis-4", "unknown"});
  ASSERT_EQ(iisCalls_.size(), 1u);
  EXPECT_THAT(iisCalls_[0], ElementsAre("iis-3", "iis-1", "iis-2", "iis-4"));
  EXPECT_EQ(r["ngx-1"].BlockID, "ngx-block");
  EXPECT_EQ(r["ngx-1"].Err->text(), nginx::kInstanceGone);
  EXPECT_EQ(r["unknown"].BlockID, "");
  EXPECT_EQ(r["unknown"].Err->text(), nginx::kSiteNotScanned);

  auto errors = stored();
  // The first failing id of a block decides its message; a block whose ids
  // all succeeded is cleared; ids without a block record nothing.
  EXPECT_EQ(errors["ngx-block"].Message, nginx::kInstanceGone);
  EXPECT_EQ(errors["iis-block"].Message, "first failure");
  EXPECT_EQ(errors.count("iis-ok-block"), 0u);
  EXPECT_EQ(errors.size(), 2u);

  // Without IIS ids the IIS preparation is not asked.
  prepareAndRecord({"ngx-1"});
  EXPECT_EQ(iisCalls_.size(), 1u);
}

// No nginx installer: IIS ids are still prepared, called directly and through
// the queue a heartbeat reply reaches; the ids nobody owns get no result.
TEST(PrepareWithoutNginxTest, AnIISIdIsPreparedWithNginxAtItsDefaults) {
  testing::InTempDir cwd;
  std::mutex mu;
  Batches calls;
  auto isIIS = iisOps().isIISBindingFunc.override(
      [](const std::string& id) { return id.starts_with("iis-"); });
  auto prepare = iisOps().prepareIISBindingsFunc.override([&](const std::vector<std::string>& ids) {
    std::lock_guard lock(mu);
    calls.push_back(ids);
    prepareResults out;
    for (const auto& id : ids) out[id] = {"iis-block", std::nullopt};
    return out;
  });

  auto r = prepareAndRecord({"iis-1", "ngx-1"});
  EXPECT_EQ(calls, (Batches{{"iis-1"}}));
  ASSERT_EQ(r.count("iis-1"), 1u);
  EXPECT_FALSE(r["iis-1"].Err);
  EXPECT_EQ(r.count("ngx-1"), 0u);

  activation::HeartbeatResponseData reply;
  reply.Prepare.push_back({"iis-2"});
  // Goes to the process-wide queue, which works on its own thread; hence waitIdle() before the
  // check and the lock around reading calls.
  handleHeartbeatReplyFunc(reply);
  processPrepareQueue().waitIdle();
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, (Batches{{"iis-1"}, {"iis-2"}}));
}

// ---- the heartbeat reply ---------------------------------------------------------

class PrepareProcessTest : public PrepareQueueTest {
 protected:
  void SetUp() override {
    fs::create_directories(prefix_.path() + "/conf");
    const NginxSettings settings{"/usr/sbin/nginx", prefix_.path() + "/conf/nginx.conf",
                                 prefix_.path(), "127.0.0.1:443"};
    challengeDir_ = nginx::nginxManagedDir(settings) + "/acme/.well-known/acme-challenge";
    ASSERT_TRUE(nginx::updateNginxRegistry([&](nginxRegistry& r) -> Status {
      r.Instances["inst"] = settings;
      nginxScanRecord rec;
      rec.Site.BindingID = "site-1";
      rec.Site.InstanceID = "inst";
      r.Scans["site-1"] = rec;
      return {};
    }));
  }
  activation::HeartbeatResponseData reply(std::vector<std::string> prepare) const {
    activation::HeartbeatResponseData r;
    for (auto& id : prepare) r.Prepare.push_back({id});
    r.Challenges.push_back({"tok_1", "tok_1.thumb", "site-1"});
    return r;
  }

  korvane::testing::TempDir prefix_;
  std::string challengeDir_;
  // Uses the real directory lookup, so the challenge for site-1 is placed by way of the registry
  // entry made in SetUp.
  decltype(nginxOps().nginxChallengeDirsFunc.override({})) dirs_ =
      nginxOps().nginxChallengeDirsFunc.override(nginx::readNginxChallengeDirs);
};

TEST_F(PrepareProcessTest, QueuesThePrepareItemsAndPublishesTheChallenges) {
  queue_.process(reply({"site-1", "site-2"}));
  queue_.waitIdle();
  EXPECT_EQ(fake_.batches(), (Batches{{"site-1", "site-2"}}));
  EXPECT_EQ(korvane::testing::readAll(challengeDir_ + "/tok_1"), "tok_1.thumb");
}

TEST_F(PrepareProcessTest, AReplyWithoutPrepareItemsStillPublishes) {
  queue_.process(reply({}));
  queue_.waitIdle();
  EXPECT_THAT(fake_.batches(), IsEmpty());
  EXPECT_EQ(korvane::testing::readAll(challengeDir_ + "/tok_1"), "tok_1.thumb");
}

TEST_F(PrepareProcessTest, TheHeartbeatHookHandsRepliesToTheProcessQueue) {
  // This road does not touch queue_: the reply lands in the process-wide queue, so that one is
  // waited for. The fake still sees the batch because the prepareFunc override serves both.
  handleHeartbeatReplyFunc(reply({"site-3"}));
  processPrepareQueue().waitIdle();
  EXPECT_EQ(fake_.batches(), (Batches{{"site-3"}}));
  EXPECT_EQ(korvane::testing::readAll(challengeDir_ + "/tok_1"), "tok_1.thumb");
}

}  // namespace
}  // namespace korvane::agent
