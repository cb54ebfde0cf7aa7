/*
 * Drives the agent's heartbeat loop from start-up to stop without a server or real waiting, and
 * checks step order, what is sent, how the server's interval is followed and how faults are
 * survived. The fixture swaps the loop's operations for lambdas that append to one event list, and
 * its fake clock makes a wait return at once. A test queues replies, sets hooks for waits and
 * tasks, then calls runLoop, which returns once the fixture has cancelled the token, and reads the
 * recorded events, waits and log. Task bodies run on worker threads, so their records share one
 * mutex.
 */
#include "agent/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/discovery_loop.h"
#include "agent/heartbeat_ticker.h"
#include "agent/ops/iis.h"
#include "agent/ops/nginx.h"
#include "agent/ops/pfsense.h"
#include "agent/ops/service_bindings.h"
#include "agent/result_queue.h"
#include "agent/task_workers.h"
#include "agent/work_dir.h"
#include "config/store.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "util/diag_log.h"
#include "util/logger.h"
#include "util/output.h"
#include "support/kept_overrides.h"
#include "support/fake_clock.h"

namespace korvane::agent {
namespace {

namespace fs = std::filesystem;
using activation::DomainEntry;
using activation::HeartbeatResponseData;
using activation::PendingTask;
using activation::ServiceReport;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::CapturedLog;
using testing::InTempDir;
using testing::readText;
using testing::writeText;
using Clock = std::chrono::steady_clock;
using Reply = Result<HeartbeatResponseData>;

// Must equal the api_url in kPairing: one test saves a receipt under this address and key id
// "kid", and the loop has to find it under the pairing it read from the configuration.
constexpr const char* kApi = "http://127.0.0.1:9";
const std::string kPairing =
    "[third.mirvo]\napi_url = http://127.0.0.1:9\nkey_id = kid\nkey_secret = ksecret\n";

// An interval of 0 leaves the loop at 30 s. Ids are copied as given, repeats included, so {7, 7}
// offers the same task twice in one reply.
HeartbeatResponseData reply(int64_t interval = 0, std::vector<int64_t> tasks = {}) {
  HeartbeatResponseData r;
  r.Ok = true;
  r.Config.HeartbeatInterval = interval;
  for (auto id : tasks) {
    PendingTask t;
    t.TaskId = id;
    t.Domain = fmt::format("t{}.test", id);
    r.PendingTasks.push_back(t);
  }
  return r;
}

// The lines holding part, from their "[topic]" on.
std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // Cutting at the first '[' drops the date and time, so tests can compare whole lines. A matching
  // line must hold a '[': without one, find gives npos and substr throws std::out_of_range.
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) out.push_back(line.substr(line.find('[')));
  return out;
}

// The arguments of one heartbeat, copied so that they outlive the call. Services and domains are
// cut down to kinds and names, which tests can compare as plain string lists.
struct SentHeartbeat {
  std::string apiURL, keyId, keySecret, version, approvalMode;
  std::vector<std::string> serviceKinds, domainNames, tokens;
};

// Every operation the loop reaches is substituted and recorded; the ticker
// runs on simulated time, so each wait moves the clock to the next tick.
class HeartbeatLoopTest : public ::testing::Test {
 protected:
  HeartbeatLoopTest() {
    db::ResetStoreForTesting();
    overrides_.keep(db::dataDirectory, [this]() -> Result<std::string> { return dataDir_; });
    overrides_.keep(util::diagLogTargets, [this] { return std::vector<std::string>{diagPath_}; });
    clock_.steady = [this] { return now_; };
    clock_.wait = [this](const platform::CancelToken& t, Clock::duration d) {
      waits_.push_back(d);
      now_ += d;
      // Runs before the cancel below, so a test can release a blocked worker before the loop
      // begins to stop and wait for it.
      onWait_(waits_.size());
      // The count includes this wait. With ticks_ = 1 the first wait passes (1 > 1 is false) and
      // the second cancels, giving two heartbeats; with ticks_ = 0 there is one.
      if (waits_.size() > ticks_) t.cancel();
      return t.cancelled();
    };
    overrides_.keep(heartbeatFunc,
         [this](const activation::Credentials& creds, const std::string& version,
                const std::string& mode, const std::vector<ServiceReport>& services,
                const std::vector<DomainEntry>& domains,
                const std::vector<std::string>& tokens) -> Reply {
           // Has to come before the lock_guard below: record takes mu_ itself, and a std::mutex
           // must not be locked twice by one thread.
           record("send");
           SentHeartbeat s{creds.apiURL, creds.keyId, creds.keySecret, version, mode,
                           {},           {},          tokens};
           for (const auto& r : services) s.serviceKinds.push_back(r.Kind);
           for (const auto& d : domains) s.domainNames.push_back(d.Name);
           std::lock_guard lock(mu_);
           sent_.push_back(std::move(s));
           // The entry just pushed makes size() the number of this heartbeat, so heartbeat 1 gets
           // replies_[0]. Once the list is used up, a successful reply without tasks is returned.
           return sent_.size() <= replies_.size() ? replies_[sent_.size() - 1] : Reply(reply());
         });
    overrides_.keep(handleHeartbeatReplyFunc,
         [this](const HeartbeatResponseData&) { record("reply"); });
    overrides_.keep(handleDeployTaskFunc,
         [this](const activation::Credentials& creds, const PendingTask& task) {
           record(fmt::format("task {}", task.TaskId));
           {
             std::lock_guard lock(mu_);
             taskPairing_ = creds.apiURL + "|" + creds.keyId + "|" + creds.keySecret;
           }
           // Called after mu_ is released, because tests let this body block; holding the mutex
           // here would stop the loop at its next recorded event.
           taskBody_(task);
         });
    overrides_.keep(
        reportDeployResultFunc,
        [this](const activation::Credentials&, const activation::DeployResultRequest& r) -> Status {
          record(fmt::format("result {}", r.TaskId));
          return {};
        });
    // The mode goes into the event so that tests can see which value is already in force when
    // recovery runs, before any heartbeat.
    overrides_.keep(nginxOps().recoverNginxFunc, [this] {
      record("recover nginx, approval_mode=" +
             config::GetConfig("", "approval_mode").value_or("<unreadable>"));
    });
    overrides_.keep(serviceOps().recoverServicesFunc, [this] { record("recover services"); });
    overrides_.keep(startDiscoveryFunc, [this](platform::CancelToken t) {
      record("discovery");
      // Keeps a copy of the token, so a test can ask after the loop has returned whether discovery
      // was told to stop.
      discoveryToken_ = t;
      return DiscoveryWorker{};
    });
    overrides_.keep(nginxOps().nginxDomainEntriesFunc, [this] {
      record("nginx domains");
      DomainEntry e;
      e.Name = "n.test";
      return std::vector<DomainEntry>{e};
    });
    overrides_.keep(serviceOps().serviceDomainEntriesFunc, [this] { return recorded("service domains"); });
    overrides_.keep(iisOps().iisDomainEntriesFunc, [this] { return recorded("iis domains"); });
    overrides_.keep(pfsenseOps().pfsenseDomainEntriesFunc, [this] { return recorded("pfsense domains"); });
    overrides_.keep(nginxOps().serviceReportsFunc, [this] {
      record("services");
      return std::vector<ServiceReport>{ServiceReport{.Kind = "nginx", .InstanceID = "i1"}};
    });
    overrides_.keep(publishedChallengesFunc, [this] {
      record("challenges");
      return std::vector<std::string>{"tok-1"};
    });
  }

  ~HeartbeatLoopTest() override {
    db::ResetStoreForTesting();
    // A loop that opened "log_file" leaves the logger on it for good.
    util::logger().setWriter(nullptr);
    // The log-file test expects microsecond stamps, so the flags are put back to whole seconds;
    // otherwise a later test that matches the shorter stamp could fail.
    util::logger().setFlags(util::Logger::kDate | util::Logger::kTime);
  }

  // Runs the loop through `ticks` ticks; the token fires at the wait after them.
  void runLoop(size_t ticks, const std::string& conf = kPairing) {
    // The configuration must be on disk before the loop starts, since pairing, approval mode and
    // log file are all taken from it.
    writeText(config::kConfigFile, conf);
    ticks_ = ticks;
    StartHeartbeatLoop(token_, "1.2.3");
  }

  void record(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<DomainEntry> recorded(std::string e) {
    record(std::move(e));
    return {};
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Searches a copy, so mu_ is not held meanwhile. Whole strings are compared: "task 1" does not
  // count "task 11".
  long count(const std::string& e) {
    auto all = events();
    return std::count(all.begin(), all.end(), e);
  }

  // Stays ahead of diagPath_ and dataDir_: members are initialised in declaration order, and those
  // two read current_path().
  InTempDir cwd_;
  CapturedLog log_;
  std::shared_ptr<util::StringWriter> out_ = std::make_shared<util::StringWriter>();
  util::ScopedStdout stdout_{out_};
  std::string diagPath_ = (fs::current_path() / "diag.log").string();
  std::string dataDir_ = (fs::current_path() / ".korvane").string();

  platform::CancelToken token_;
  std::vector<Reply> replies_;  // by heartbeat; an empty reply after them
  std::function<void(size_t waits)> onWait_ = [](size_t) {};
  std::function<void(const PendingTask&)> taskBody_ = [](const PendingTask&) {};

  // Guards events_, sent_ and taskPairing_, which the loop and its workers write. Tests read the
  // last two without it, but only after runLoop has returned.
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<SentHeartbeat> sent_;
  std::string taskPairing_;
  // One entry per wait of the loop; its size doubles as the tick counter.
  std::vector<Clock::duration> waits_;
  size_t ticks_ = 0;
  Clock::time_point now_{};
  korvane::testing::FakeClock clock_;
  std::optional<platform::CancelToken> discoveryToken_;
  // Declared last and so destroyed first, while the members that its lambdas reach through this
  // still exist.
  korvane::testing::KeptOverrides overrides_;
};

struct UnpairedCase {
  const char* name;
  std::string conf;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name when a case
// fails.
void PrintTo(const UnpairedCase& c, std::ostream* os) { *os << c.name; }

class HeartbeatNotPairedTest : public HeartbeatLoopTest,
                               public ::testing::WithParamInterface<UnpairedCase> {};

// Four of the cases also set log_file, so the absence of out.log shows that the pairing is checked
// before the log file is opened. No recovery, discovery or wait may happen either.
TEST_P(HeartbeatNotPairedTest, LogsAndReturnsWithoutStarting) {
  runLoop(3, GetParam().conf);
  EXPECT_THAT(log_.text(), HasSubstr("[heartbeat] not activated; loop will not start\n"));
  EXPECT_THAT(events(), ElementsAre());
  EXPECT_THAT(waits_, ElementsAre());
  EXPECT_FALSE(fs::exists("out.log"));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, HeartbeatNotPairedTest,
    ::testing::Values(
        UnpairedCase{"no_api_url",
                     "log_file = out.log\n[third.mirvo]\nkey_id = k\nkey_secret = s\n"},
        UnpairedCase{"no_key_id",
                     "log_file = out.log\n[third.mirvo]\napi_url = u\nkey_secret = s\n"},
        UnpairedCase{"no_key_secret",
                     "log_file = out.log\n[third.mirvo]\napi_url = u\nkey_id = k\n"},
        UnpairedCase{"empty_key_secret",
                     "log_file = out.log\n[third.mirvo]\napi_url = u\nkey_id = k\nkey_secret =\n"},
        UnpairedCase{"nothing_stored", ""}),
    [](const auto& p) { return std::string(p.param.name); });

// The unknown mode "sometimes" must already read as "local" when nginx recovery runs, so the
// setting is corrected before the first step that could use it.
TEST_F(HeartbeatLoopTest, StartStepsPrecedeTheFirstHeartbeat) {
  runLoop(0, "approval_mode = sometimes\n" + kPairing);

  auto ev = events();
  // The slice below takes four iterators' worth of events, so a shorter list has to end the test
  // here.
  ASSERT_GE(ev.size(), 4u);
  EXPECT_THAT(std::vector(ev.begin(), ev.begin() + 4),
              ElementsAre("recover nginx, approval_mode=local", "recover services", "discovery",
                          "nginx domains"));
  EXPECT_EQ(count("send"), 1);
  ASSERT_TRUE(discoveryToken_);
  EXPECT_TRUE(discoveryToken_->cancelled());
  EXPECT_THAT(waits_, ElementsAre(seconds(30)));
}

// Pins the complete order of one pass. The stored result 9 goes out before anything is gathered,
// and task 4 starts only after the reply has been handled.
TEST_F(HeartbeatLoopTest, OneHeartbeatFlushesFirstAndStartsTasksLast) {
  activation::DeployResultRequest stored{.TaskId = 9, .Status = "success"};
  ASSERT_TRUE(saveDeployReceipt(kApi, "kid", stored).has_value());
  replies_ = {reply(0, {4})};

  runLoop(0, "approval_mode = auto\n" + kPairing);

  EXPECT_THAT(events(), ElementsAre("recover nginx, approval_mode=auto", "recover services",
                                    "discovery", "result 9", "nginx domains", "service domains",
                                    "iis domains", "pfsense domains", "services", "challenges",
                                    "send", "reply", "task 4"));
  ASSERT_EQ(sent_.size(), 1u);
  const auto& s = sent_[0];
  EXPECT_EQ(s.apiURL, kApi);
  EXPECT_EQ(s.keyId, "kid");
  EXPECT_EQ(s.keySecret, "ksecret");
  EXPECT_EQ(s.version, "1.2.3");
  EXPECT_EQ(s.approvalMode, "auto");
  EXPECT_THAT(s.serviceKinds, ElementsAre("nginx"));
  EXPECT_THAT(s.domainNames, ElementsAre("n.test"));
  EXPECT_THAT(s.tokens, ElementsAre("tok-1"));
  EXPECT_EQ(taskPairing_, std::string(kApi) + "|kid|ksecret");
}

// A failed send skips reply handling and tasks, and leaves the interval alone: the first wait is
// still 30 s, and the 5 s from the second reply applies to the wait after it.
TEST_F(HeartbeatLoopTest, FailedCallLeavesTheRestToTheNextTick) {
  replies_ = {Reply(fail("connection refused")), reply(5, {6})};

  runLoop(1);

  auto ev = events();
  auto firstSend = std::find(ev.begin(), ev.end(), "send");
  ASSERT_NE(firstSend, ev.end());
  ASSERT_NE(firstSend + 1, ev.end());
  EXPECT_EQ(*(firstSend + 1), "nginx domains");  // straight on to the next heartbeat
  EXPECT_EQ(count("send"), 2);
  EXPECT_EQ(count("reply"), 1);
  EXPECT_EQ(count("task 6"), 1);
  EXPECT_THAT(linesWith(log_.text(), "[heartbeat]"),
              ElementsAre("[heartbeat] failed: connection refused",
                          "[heartbeat] interval updated to 5s by server"));
  EXPECT_THAT(waits_, ElementsAre(seconds(30), seconds(5)));
}

// Six replies, six waits, but four log lines: 0 keeps 30 s and the second 5 changes nothing, so
// neither is logged. 301 is cut to 300, -5 returns to 30, and 3 is raised to 5.
TEST_F(HeartbeatLoopTest, IntervalFollowsTheServerWithinBounds) {
  for (int64_t v : {0, 5, 5, 301, -5, 3}) replies_.push_back(reply(v));

  runLoop(5);

  EXPECT_THAT(waits_, ElementsAre(seconds(30), seconds(5), seconds(5), seconds(300), seconds(30),
                                  seconds(5)));
  EXPECT_THAT(linesWith(log_.text(), "interval updated"),
              ElementsAre("[heartbeat] interval updated to 5s by server",
                          "[heartbeat] interval updated to 300s by server",
                          "[heartbeat] interval updated to 30s by server",
                          "[heartbeat] interval updated to 5s by server"));
}

// Zero and negative values mean 30 s; positive ones are held between 5 and 300. INT64_MAX must
// also end at 300 rather than overflow on the way.
TEST(ClampIntervalTest, ServerValuesInSeconds) {
  struct Case {
    int64_t server, clamped;
  };
  for (auto c : std::vector<Case>{{0, 30}, {-5, 30}, {1, 5}, {3, 5}, {5, 5}, {30, 30},
                                  {300, 300}, {301, 300}, {INT64_MAX, 300}}) {
    EXPECT_EQ(clampInterval(c.server), seconds(c.clamped)) << c.server;
  }
}

// The tick at 30 s makes the next one due at 60, so 28 s remain at 32. The reset at 41 drops that
// due time and counts 5 s from the moment of the reset, to 46.
TEST(HeartbeatTickerTest, TicksKeepTheirScheduleAndAResetStartsFromNow) {
  Clock::time_point t0{};
  HeartbeatTicker ticker(seconds(30), t0);
  EXPECT_EQ(ticker.untilNext(t0 + seconds(10)), seconds(20));
  ticker.fired(t0 + seconds(30));
  EXPECT_EQ(ticker.untilNext(t0 + seconds(32)), seconds(28));

  ticker.reset(seconds(5), t0 + seconds(41));
  EXPECT_EQ(ticker.interval(), seconds(5));
  EXPECT_EQ(ticker.untilNext(t0 + seconds(41)), seconds(5));
}

// With the next tick due at 60 s, a heartbeat ending at 105 has passed both 60 and 90. The
// remaining time is zero, not negative, one tick fires at once, and the following one is due at
// 135.
TEST(HeartbeatTickerTest, AnOverrunDelaysOneTickRatherThanAddingSeveral) {
  Clock::time_point t0{};
  HeartbeatTicker ticker(seconds(30), t0);
  ticker.fired(t0 + seconds(30));
  // That heartbeat took 75 s, past two ticks.
  EXPECT_EQ(ticker.untilNext(t0 + seconds(105)), Clock::duration::zero());
  ticker.fired(t0 + seconds(105));
  EXPECT_EQ(ticker.untilNext(t0 + seconds(105)), seconds(30));
}

// Task 7 is offered three times, twice in the first reply and again while it is still running, yet
// it must start once. Task 8 shows that a busy worker does not hold up other tasks.
TEST_F(HeartbeatLoopTest, ATaskIsNeverRunByTwoWorkersAtOnce) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Captures a shared_future because std::function needs a copyable callable, which a plain
  // std::future would not give.
  taskBody_ = [released](const PendingTask& t) {
    if (t.TaskId == 7) released.wait();
  };
  // Task 7 is still running during the second heartbeat.
  onWait_ = [&](size_t waits) {
    // The second wait follows the second heartbeat, so task 7 has been offered again by then. The
    // exact comparison matters: a second set_value would throw.
    if (waits == 2) release.set_value();
  };
  replies_ = {reply(0, {7, 7}), reply(0, {7, 8})};

  runLoop(1);

  EXPECT_EQ(count("send"), 2);
  EXPECT_EQ(count("task 7"), 1);
  EXPECT_EQ(count("task 8"), 1);
}

TEST_F(HeartbeatLoopTest, CancelWaitsForRunningWorkers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Shared ownership keeps the flag alive for a worker that might outlast this test's scope.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  taskBody_ = [released, finished](const PendingTask&) {
    // Bounded, so a loop that never waits cannot hang the test.
    released.wait_for(std::chrono::minutes(1));
    *finished = true;
  };
  bool cancelledAtWait = false, runningAtWait = false;
  // Stands in for the loop's final wait and looks at the state on entry: the token has fired while
  // worker 3 is still blocked.
  overrides_.keep(waitForWorkersFunc, [&](const TaskWorkers& workers) {
    cancelledAtWait = token_.cancelled();
    runningAtWait = workers.running(3);
    // Must precede waitAll, which would otherwise sit until the task's one-minute bound runs out.
    release.set_value();
    workers.waitAll();
  });
  replies_ = {reply(0, {3})};

  runLoop(0);

  EXPECT_TRUE(cancelledAtWait);
  EXPECT_TRUE(runningAtWait);
  EXPECT_TRUE(*finished);
}

// An exception leaving a thread's function would terminate the process. The worker has to catch
// and log it, and the next heartbeat must still be able to start task 12.
TEST_F(HeartbeatLoopTest, AThrowingTaskEndsOnlyItsWorker) {
  taskBody_ = [](const PendingTask& t) {
    if (t.TaskId == 11) throw std::runtime_error("boom");
  };
  replies_ = {reply(0, {11}), reply(0, {12})};

  runLoop(1);

  EXPECT_EQ(count("task 12"), 1);
  EXPECT_THAT(log_.text(), HasSubstr("[deploy] task=11 worker fault: boom\n"));
}

// A recovery that does not return (a reload that hangs) holds the first
// heartbeat no longer than the first pass's wait, lets no task start beside
// it, and ends with the loop's stop.
TEST_F(HeartbeatLoopTest, AHungRecoveryHoldsTheTasksNotTheHeartbeatsAndEndsWithTheStop) {
  std::atomic<bool> recoveryStopped{false};
  auto recovery = nginxOps().recoverNginxFunc.override([&] {
    record("recover nginx");
    recoveryStopped = platform::threadStop().waitFor(std::chrono::seconds(60));
  });
  replies_ = {reply(0, {7}), reply(0, {7})};
  // Real time, unlike the fixture's now_, because the limit on how long a hung recovery may delay
  // the loop is measured below.
  const auto began = Clock::now();

  runLoop(1);

  EXPECT_LT(Clock::now() - began, std::chrono::seconds(15));
  EXPECT_TRUE(recoveryStopped);
  EXPECT_EQ(count("send"), 2);
  // Both replies offer task 7, and each time it is put off with a log line. Discovery is held back
  // by the unfinished recovery as well.
  EXPECT_EQ(count("task 7"), 0);
  EXPECT_EQ(count("discovery"), 0);
  EXPECT_THAT(linesWith(log_.text(), "left for a later heartbeat"),
              ElementsAre("[heartbeat] 1 task(s) left for a later heartbeat: start-up recovery "
                          "still running",
                          "[heartbeat] 1 task(s) left for a later heartbeat: start-up recovery "
                          "still running"));
}

// The failed nginx recovery must not keep service recovery or discovery from running. The first
// heartbeat then breaks off while gathering services, before its send, so two passes yield one
// "send".
TEST_F(HeartbeatLoopTest, AFaultInAStepIsLoggedAndTheLoopGoesOn) {
  auto recovery =
      nginxOps().recoverNginxFunc.override([] { throw std::runtime_error("journal unreadable"); });
  int reports = 0;
  auto services = nginxOps().serviceReportsFunc.override([&] {
    if (++reports == 1) throw std::runtime_error("scan crashed");
    return std::vector<ServiceReport>{};
  });

  runLoop(1);

  EXPECT_EQ(count("recover services"), 1);
  EXPECT_EQ(count("discovery"), 1);
  EXPECT_EQ(count("send"), 1);
  EXPECT_THAT(linesWith(log_.text(), "fault"),
              ElementsAre("[heartbeat] nginx recovery fault: journal unreadable",
                          "[heartbeat] heartbeat fault: scan crashed"));
}

TEST_F(HeartbeatLoopTest, LogFileThatCannotOpenLeavesLogLinesOnStandardErrorSilently) {
  replies_ = {Reply(fail("connection refused"))};

  runLoop(0, "log_file = missing/dir/agent.log\n" + kPairing);

  EXPECT_FALSE(fs::exists("missing"));
  EXPECT_EQ(out_->text(), "");
  EXPECT_THAT(log_.text(), Not(HasSubstr("log file")));
  // The space right after the seconds rules out a fraction, so this matches only the stamp used
  // when no log file is open.
  const std::regex wholeSeconds(
      R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[heartbeat\] failed: connection refused\n)");
  EXPECT_TRUE(std::regex_search(log_.text(), wholeSeconds)) << log_.text();
}

// The earlier line must survive, so the file is appended to. The whole text is matched, which also
// fixes the order of log lines and printed output within it.
TEST_F(HeartbeatLoopTest, LogFileTakesLogLinesAndStandardOutput) {
  writeText("agent.log", "earlier\n");
  // Challenges are gathered before the send, so this text must land between the "log file" line
  // and the failure line.
  auto challenges = publishedChallengesFunc.override([] {
    util::printOut("printed during a heartbeat\n");
    return std::vector<std::string>{};
  });
  replies_ = {Reply(fail("connection refused"))};

  runLoop(0, "log_file = agent.log\n" + kPairing);

  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )";
  const std::regex expected("earlier\n" + stamp + R"(\[heartbeat\] log file: agent\.log\n)" +
                            "printed during a heartbeat\n" + stamp +
                            R"(\[heartbeat\] failed: connection refused\n)");
  auto text = readText("agent.log");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
  EXPECT_THAT(log_.text(), Not(HasSubstr("[heartbeat]")));
  EXPECT_EQ(out_->text(), "");
}

}  // namespace
}  // namespace korvane::agent
