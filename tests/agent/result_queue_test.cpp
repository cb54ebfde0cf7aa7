/*
 * Follows a deployment result on its way to the server and checks that it is not lost.
 * reportOutcome stores the result as a receipt file, sends it at most three times and deletes the
 * file once a send is accepted; flushDeployReceipts later sends what stayed behind, at most ten
 * receipts a call. Both work on one directory per server address and key id, so their overlap is
 * tested too. The fixture scripts the server's answers and records sends and pauses without
 * sleeping; the last tests run the send on a TaskWorkers pool to see what its stop does.
 */
#include "agent/result_queue.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/task_workers.h"
#include "agent/work_dir.h"
#include "support/fault_env.h"
#include "support/file_helpers.h"
#include "support/fake_clock.h"
#include "support/silent_listener.h"
#include "support/wait_until.h"

namespace korvane::agent {
namespace {

namespace fs = std::filesystem;
using activation::DeployResultRequest;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::CapturedLog;
using testing::InTempDir;
using testing::readText;
using testing::writeText;
using korvane::testing::modeOf;

// kDir holds the digest of kURL and kKey, so changing either means working it out again; the
// secret takes no part in it.
const std::string kURL = "https://mirvo.test/api";
const std::string kKey = "kid-1";
const std::string kSecret = "secret";
// printf '%s\0%s' https://mirvo.test/api kid-1 | sha256sum
const std::string kDir =
    "config/deploy-results/2d8f55674289c46476ae792ed5f0cc896bf8f14056a4ed90e1d9102ec5c2dbc0";

// Equal input gives an equal value, so tests compare a receipt read back with a fresh call. The
// non-ASCII message also takes the way through JSON and back.
DeployResultRequest failedResult(int64_t task) {
  return {.TaskId = task,
          .Status = "failed",
          .ReasonCode = "fetch_failed",
          .ErrorMessage = "下载证书失败",
          .Fingerprint = "",
          .VerifiedAt = 0};
}

std::string receiptFile(int64_t task) { return kDir + "/" + std::to_string(task) + ".json"; }

// Sends go to a script of outcomes (true: accepted); every call is recorded
// with whether its receipt file existed at that moment.
class ResultQueueTest : public ::testing::Test {
 protected:
  struct Send {
    std::string url;
    DeployResultRequest result;
    bool fileExisted = false;
  };

  void acceptAll() { accept_ = [](const DeployResultRequest&) { return true; }; }
  void refuseAll() { accept_ = [](const DeployResultRequest&) { return false; }; }

  std::vector<int64_t> sentTasks() const {
    std::vector<int64_t> ids;
    for (const auto& s : sends_) ids.push_back(s.result.TaskId);
    return ids;
  }

  // Passing history_ lets a flush know what earlier ones in the test tried, which decides who goes
  // first in the next.
  void flush(const std::string& url = kURL) { flushDeployReceipts({url, kKey, kSecret}, history_); }

  InTempDir cwd_;
  CapturedLog log_;
  FlushHistory history_;
  std::vector<Send> sends_;
  std::vector<milliseconds> waits_;
  int stopAtWait_ = 0;  // the wait (from 1) that a stop ends; 0: none
  std::function<bool(const DeployResultRequest&)> accept_ = [](const DeployResultRequest&) {
    return true;
  };
  // The override is declared after the members it writes to, so it is gone before they are.
  platform::Hook<ReportDeployResultFn>::Override send_ = reportDeployResultFunc.override(
      [this](const activation::Credentials& creds, const DeployResultRequest& r) -> Status {
        EXPECT_EQ(creds.keyId, kKey);
        EXPECT_EQ(creds.keySecret, kSecret);
        // The file is looked up before accept_ runs, so fileExisted tells what was on disk when
        // the send began. accept_ comes last, since some scripts read the file or start a second
        // send from there.
        sends_.push_back({creds.apiURL, r, fs::exists(receiptFile(r.TaskId))});
        if (accept_(r)) return {};
        return fail("server refused");
      });
  korvane::testing::FakeClock clock_;
  ResultQueueTest() {
    clock_.wait = [this](const platform::CancelToken&, platform::SteadyDuration d) {
      waits_.push_back(std::chrono::duration_cast<milliseconds>(d));
      // The size is taken after the push, so the first wait counts as 1 and a stopAtWait_ of 0
      // never matches. True tells the caller that the stop ended the pause; no time passes either
      // way.
      return stopAtWait_ == static_cast<int>(waits_.size());
    };
  }
};

TEST(DeployOutboxDirTest, NamedByAddressAndKeyId) {
  EXPECT_EQ(deployOutboxDir(kURL, kKey), kDir);
  // Trailing slashes are cut before hashing, so one server written in three ways shares one
  // directory.
  EXPECT_EQ(deployOutboxDir(kURL + "/", kKey), kDir);
  EXPECT_EQ(deployOutboxDir(kURL + "///", kKey), kDir);
  // printf '%s\0%s' https://mirvo.test/api kid-2 | sha256sum
  EXPECT_EQ(deployOutboxDir(kURL, "kid-2"),
            "config/deploy-results/"
            "2e3deee4dce9d1e2723701db2b5b54460650338db10c26d00f12f9cf2981d13f");
  EXPECT_EQ(deployReceiptPath(kURL + "/", kKey, 42), kDir + "/42.json");
}

TEST_F(ResultQueueTest, ReceiptHoldsTheRequestBodyInAPrivateFile) {
  const auto result = failedResult(42);
  ASSERT_TRUE(saveDeployReceipt(kURL, kKey, result).has_value());

  EXPECT_EQ(readText(receiptFile(42)), activation::compact(activation::toJson(result)));
  EXPECT_EQ(modeOf(receiptFile(42)), 0600u);
  EXPECT_EQ(modeOf(kDir), 0700u);
  EXPECT_EQ(readDeployReceipt(kURL, kKey, 42), result);
  // Another key id means another directory, so its lookup finds nothing.
  EXPECT_EQ(readDeployReceipt(kURL, "kid-2", 42), std::nullopt);
}

TEST_F(ResultQueueTest, DamagedOrForeignReceiptAnswersNoLookupAndStays) {
  struct Case {
    std::string name, content;
  };
  // A number in the file name is not enough: the second case sits in 7.json but speaks of task 8,
  // and is no answer for 7.
  const std::vector<Case> cases = {
      {"invalid JSON", "{\"taskId\":7,"},
      {"other task in content", activation::compact(activation::toJson(failedResult(8)))},
      {"wrong type", "{\"taskId\":\"7\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(receiptFile(7), c.content);
    EXPECT_EQ(readDeployReceipt(kURL, kKey, 7), std::nullopt);
    EXPECT_EQ(readText(receiptFile(7)), c.content);
  }
  EXPECT_EQ(readDeployReceipt(kURL, kKey, 99), std::nullopt);
}

TEST_F(ResultQueueTest, RedeployedTaskReplacesADamagedReceipt) {
  writeText(receiptFile(7), "not json");
  // Refusing keeps the receipt on disk; an accepted send would delete it before it could be read
  // back.
  refuseAll();
  reportOutcome({kURL, kKey, kSecret}, failedResult(7));
  EXPECT_EQ(readDeployReceipt(kURL, kKey, 7), failedResult(7));
}

TEST_F(ResultQueueTest, RetriesAfterOneAndTwoSecondsThenDeletesTheReceipt) {
  int calls = 0;
  // Refuses the first two sends and accepts the third, which gives pauses of 1 s and 2 s and no
  // pause after the last.
  accept_ = [&](const DeployResultRequest&) { return ++calls == 3; };

  reportOutcome({kURL, kKey, kSecret}, failedResult(7));

  ASSERT_EQ(sends_.size(), 3u);
  for (const auto& s : sends_) {
    EXPECT_EQ(s.result, failedResult(7));
    EXPECT_TRUE(s.fileExisted) << "stored before every send";
  }
  EXPECT_THAT(waits_, ElementsAre(milliseconds(1000), milliseconds(2000)));
  EXPECT_FALSE(fs::exists(receiptFile(7)));
  EXPECT_THAT(log_.text(), HasSubstr("[deploy] result task=7 attempt=1: server refused"));
  EXPECT_THAT(log_.text(), HasSubstr("[deploy] result task=7 attempt=2: server refused"));
  EXPECT_THAT(log_.text(), Not(HasSubstr("attempt=3")));
}

// A stop during the pause between attempts ends the retries at once; the
// receipt stays for the next flush.
TEST_F(ResultQueueTest, AStopBetweenAttemptsEndsTheRetriesAndKeepsTheReceipt) {
  refuseAll();
  stopAtWait_ = 1;
  reportOutcome({kURL, kKey, kSecret}, failedResult(7));

  EXPECT_EQ(sends_.size(), 1u);
  EXPECT_THAT(waits_, ElementsAre(milliseconds(1000)));
  EXPECT_EQ(readDeployReceipt(kURL, kKey, 7), failedResult(7));
  EXPECT_THAT(log_.text(), HasSubstr("[deploy] result task=7 kept for a later flush: stopping"));
}

TEST_F(ResultQueueTest, UndeliveredResultWaitsForTheNextFlush) {
  refuseAll();
  reportOutcome({kURL, kKey, kSecret}, failedResult(7));

  EXPECT_EQ(sends_.size(), 3u);
  // Three sends have two pauses between them; after the third refusal there is no further wait.
  EXPECT_THAT(waits_, ElementsAre(milliseconds(1000), milliseconds(2000)));
  EXPECT_THAT(log_.text(), HasSubstr("[deploy] result task=7 attempt=3: server refused"));
  EXPECT_EQ(readDeployReceipt(kURL, kKey, 7), failedResult(7));

  acceptAll();
  sends_.clear();
  flushDeployReceipts({kURL, kKey, kSecret});
  EXPECT_THAT(sentTasks(), ElementsAre(7));
  EXPECT_FALSE(fs::exists(receiptFile(7)));
}

// While one send of a receipt is open, a second one (a flush beside the
// task's own send, or the task road answering the server's repeat from the
// receipt beside a flush) is not made: the open one's answer settles it.
TEST_F(ResultQueueTest, AReceiptWhoseSendIsOpenIsNotSentAgain) {
  const activation::Credentials creds{kURL, kKey, kSecret};
  struct Case {
    const char* name;
    // first runs on the test's thread and opens the send; meanwhile runs from inside that send, on
    // another thread.
    std::function<void()> first, meanwhile;
  };
  const std::vector<Case> cases = {
      {"a flush beside the task's send", [&] { reportOutcome(creds, failedResult(7)); },
       [&] { flush(); }},
      {"the task road beside a flush",
       [&] {
         ASSERT_TRUE(saveDeployReceipt(kURL, kKey, failedResult(7)));
         flush();
       },
       [&] { reportOutcome(creds, failedResult(7)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sends_.clear();
    bool open = false;
    accept_ = [&](const DeployResultRequest&) {
      // The first send alone starts the other call. If that call did send, it would land here with
      // open set, return, and show up as a second 7 instead of starting a further thread.
      if (!open) {
        open = true;
        // The join happens inside the open send, so the other call must give way at once: one that
        // waited for the open send to end would hang the test.
        std::thread(c.meanwhile).join();
      }
      return true;
    };
    c.first();
    EXPECT_THAT(sentTasks(), ElementsAre(7));
    EXPECT_FALSE(fs::exists(receiptFile(7)));
  }
}

TEST_F(ResultQueueTest, ResultSurvivesAProcessThatDiesAtTheFirstSend) {
  // The send stands for the moment the process is killed: whatever is on
  // disk then is all a restarted agent has.
  std::string onDisk;
  accept_ = [&](const DeployResultRequest& r) {
    onDisk = readText(receiptFile(r.TaskId));
    return false;
  };
  reportOutcome({kURL, kKey, kSecret}, failedResult(7));
  EXPECT_EQ(onDisk, activation::compact(activation::toJson(failedResult(7))));
}

TEST_F(ResultQueueTest, StoreFailureIsLoggedAndTheSendStillHappens) {
  korvane::testing::FaultEnv faults;
  // Creating the receipt file fails as on a full disk, so there is no stored copy to fall back on.
  faults.arm(korvane::testing::FaultOp::CreateExclusive, {.error = ENOSPC});
  platform::ScopedEnv scoped(faults);

  reportOutcome({kURL, kKey, kSecret}, failedResult(7));

  EXPECT_THAT(sentTasks(), ElementsAre(7));
  EXPECT_FALSE(sends_[0].fileExisted);
  EXPECT_THAT(log_.text(), HasSubstr("[deploy] cannot persist receipt for task=7: "));
}

TEST_F(ResultQueueTest, FlushSendsTenInFileNameOrderThenTheRest) {
  for (int task = 1; task <= 12; ++task)
    ASSERT_TRUE(saveDeployReceipt(kURL, kKey, failedResult(task)).has_value());

  flush();
  // Names sort as text, so 10.json to 12.json come before 2.json. Ten go out, and 8 and 9 are
  // left.
  EXPECT_THAT(sentTasks(), ElementsAre(1, 10, 11, 12, 2, 3, 4, 5, 6, 7));
  EXPECT_TRUE(fs::exists(receiptFile(8)));
  EXPECT_FALSE(fs::exists(receiptFile(10)));

  sends_.clear();
  flush();
  EXPECT_THAT(sentTasks(), ElementsAre(8, 9));
  EXPECT_TRUE(fs::is_empty(kDir));
}

TEST_F(ResultQueueTest, FlushSkipsWhatIsNoReceiptAndSendsTheContentsTaskNumber) {
  const std::string broken = "{\"taskId\":";
  const std::string zero = activation::compact(activation::toJson(failedResult(0)));
  // 1 to 4 are entries a flush must pass over: cut-off JSON, task number 0, another suffix and a
  // directory. 5.json is a valid receipt although its name and its content disagree.
  writeText(kDir + "/1.json", broken);
  writeText(kDir + "/2.json", zero);
  writeText(kDir + "/3.txt", activation::compact(activation::toJson(failedResult(3))));
  fs::create_directories(kDir + "/4.json");
  writeText(kDir + "/5.json", activation::compact(activation::toJson(failedResult(6))));
  for (int task = 10; task <= 19; ++task)
    ASSERT_TRUE(saveDeployReceipt(kURL, kKey, failedResult(task)).has_value());

  flush();

  // The skipped entries count for nothing; 5.json, which holds task 6, is
  // eleventh and waits.
  EXPECT_THAT(sentTasks(), ElementsAre(10, 11, 12, 13, 14, 15, 16, 17, 18, 19));
  sends_.clear();
  flush();
  EXPECT_THAT(sentTasks(), ElementsAre(6));
  // The file that was read is the one deleted, though its content names task 6.
  EXPECT_FALSE(fs::exists(kDir + "/5.json"));
  EXPECT_EQ(readText(kDir + "/1.json"), broken);
  EXPECT_EQ(readText(kDir + "/2.json"), zero);
  EXPECT_TRUE(fs::exists(kDir + "/3.txt"));
  EXPECT_TRUE(fs::is_directory(kDir + "/4.json"));
}

TEST_F(ResultQueueTest, FlushLeavesRefusedReceiptsAndOtherPairsAlone) {
  ASSERT_TRUE(saveDeployReceipt(kURL, "kid-2", failedResult(5)).has_value());
  ASSERT_TRUE(saveDeployReceipt(kURL, kKey, failedResult(7)).has_value());
  refuseAll();

  // The slash does not change the directory, so the receipt stored for kURL is found, while the
  // send goes to the address as given. kid-2 has a directory of its own and is not touched.
  flush(kURL + "/");

  EXPECT_THAT(sentTasks(), ElementsAre(7));
  EXPECT_EQ(sends_[0].url, kURL + "/");
  EXPECT_TRUE(fs::exists(receiptFile(7)));
  EXPECT_TRUE(fs::exists(deployReceiptPath(kURL, "kid-2", 5)));
  EXPECT_THAT(log_.text(), HasSubstr("[deploy] receipt task=7 pending retry: server refused"));
}

TEST_F(ResultQueueTest, FlushWithoutQueueDirectoryDoesNothing) {
  flushDeployReceipts({kURL, kKey, kSecret});
  EXPECT_TRUE(sends_.empty());
  EXPECT_FALSE(fs::exists("config"));
}

TEST_F(ResultQueueTest, RefusedReceiptsDoNotHoldBackNewerOnes) {
  // Ten receipts the server always refuses fill a whole flush; the newer
  // receipt, last in file-name order, must still get through.
  for (int task = 100; task <= 109; ++task)
    ASSERT_TRUE(saveDeployReceipt(kURL, kKey, failedResult(task)).has_value());
  ASSERT_TRUE(saveDeployReceipt(kURL, kKey, failedResult(200)).has_value());
  accept_ = [](const DeployResultRequest& r) { return r.TaskId == 200; };

  flush();
  EXPECT_THAT(sentTasks(), ElementsAre(100, 101, 102, 103, 104, 105, 106, 107, 108, 109));

  sends_.clear();
  flush();
  // 200 was not tried last time and goes first; the refused ones follow in name order until the
  // ten places are used, which leaves out 109.
  EXPECT_THAT(sentTasks(), ElementsAre(200, 100, 101, 102, 103, 104, 105, 106, 107, 108));
  EXPECT_FALSE(fs::exists(receiptFile(200)));

  // The one left out last time goes first now.
  sends_.clear();
  flush();
  EXPECT_THAT(sentTasks(), ElementsAre(109, 100, 101, 102, 103, 104, 105, 106, 107, 108));
  for (int task = 100; task <= 109; ++task)
    EXPECT_EQ(readDeployReceipt(kURL, kKey, task), failedResult(task));
}

// On a task worker the pool's stop ends a send that the server holds (it
// takes the connection and never answers): the worker ends at once, nothing
// more is sent and the receipt stays for a flush.
TEST(ResultSendStopTest, ThePoolsStopEndsASendTheServerHolds) {
  InTempDir cwd;
  CapturedLog log;
  korvane::testing::SilentListener server;
  ASSERT_TRUE(server.ok());
  // The send hook is left alone here, so a real connection is opened to the listener.
  const std::string url = "http://" + server.address();
  TaskWorkers workers;
  ASSERT_TRUE(workers.start(7, [&] { reportOutcome({url, kKey, kSecret}, failedResult(7)); }));
  // Stopping before the connection is taken could end the task with no send open at all.
  ASSERT_TRUE(korvane::testing::waitUntil([&] { return server.accepted() > 0; },
                                          std::chrono::seconds(10)));
  const auto stopped = std::chrono::steady_clock::now();
  workers.stop();
  workers.waitAll();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
  // One connection in total means that no retry followed the send that was cut.
  EXPECT_EQ(server.accepted(), 1u);
  EXPECT_EQ(readDeployReceipt(url, kKey, 7), failedResult(7));
  EXPECT_THAT(log.text(), HasSubstr("[deploy] result task=7 kept for a later flush: stopping"));
}

// A result that could not be kept for a flush would be lost if the stop
// ended its send: it is sent whatever the pool's stop.
TEST(ResultSendStopTest, AResultThatCannotBeKeptIsSentWhateverTheStop) {
  InTempDir cwd;
  CapturedLog log;
  korvane::testing::FaultEnv faults;
  faults.arm(korvane::testing::FaultOp::CreateExclusive, {.error = ENOSPC});
  platform::ScopedEnv scoped(faults);
  std::atomic<int> sent{0};
  std::atomic<bool> sentUnderStop{false};
  auto send = reportDeployResultFunc.override(
      [&](const activation::Credentials&, const DeployResultRequest&) -> Status {
        // Asked inside the send: false means the send does not see the pool's stop, although it
        // was given before.
        sentUnderStop = platform::threadStop().cancelled();
        ++sent;
        return {};
      });
  // The two tokens serve as one-time signals between the threads: began says the task is running,
  // go lets it move on.
  platform::CancelToken began, go;
  TaskWorkers workers;
  ASSERT_TRUE(workers.start(7, [&] {
    began.cancel();
    (void)go.waitFor(std::chrono::seconds(10));
    reportOutcome({kURL, kKey, kSecret}, failedResult(7));
  }));
  ASSERT_TRUE(began.waitFor(std::chrono::seconds(10)));
  // The stop has to be given before go, so that reportOutcome starts with the stop already in
  // force.
  workers.stop();
  go.cancel();
  workers.waitAll();
  EXPECT_EQ(sent, 1);
  EXPECT_FALSE(sentUnderStop);
  EXPECT_THAT(log.text(), HasSubstr("[deploy] cannot persist receipt for task=7: "));
}

}  // namespace
}  // namespace korvane::agent
