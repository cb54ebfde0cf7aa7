// A deployment killed with SIGKILL at each durable point, then recovered the
// way nginx-recover does and the way the heartbeat loop does at start: nginx
// serves the old certificate again (or the new one, once committed), the
// files match it byte for byte, the lock is gone and the journal says
// "recovered".
#include <dirent.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "cli/child_process.h"
#include "nginx/deploy/recovery.h"
#include "nginx/recovery_fixture.h"
#include "nginx/discovery/managed_layout.h"
#include "nginx/discovery/scan_support.h"
#include "nginx/managed/managed_tx.h"
#include "nginx/recovery_fixture.h"
#include "platform/env.h"
#include "support/fault_env.h"
#include "support/temp_dir.h"

namespace korvane::nginx {
namespace {

using namespace std::chrono_literals;
using korvane::testing::WrapperStep;
using ::testing::HasSubstr;
using testing::RecoveryFixture;

// Forwards everything; after the nth rename onto target it kills the process.
class KillAfterRename : public korvane::testing::FaultEnv {
 public:
  KillAfterRename(std::string target, int nth) : target_(std::move(target)), left_(nth) {}
  Status rename(const std::string& from, const std::string& to) override {
    auto st = FaultEnv::rename(from, to);
    if (to == target_ && --left_ == 0) ::raise(SIGKILL);
    return st;
  }

 private:
  std::string target_;
  int left_;
};

enum class Route { Command, Start };

struct CrashPoint {
  const char* name;
  // Which file's rename ends the process, and the how-many-th onto it;
  // "lock" stands for the lock's journal copy. Empty: see killedIn.
  std::string renameOnto;
  int nth;
  // The process dies while the wrapper holds this nginx call (the driver
  // program) or right after it returned (a forked deployment).
  const char* heldCall;
  const char* killedAfter;
  const char* journalState;  // what the lock's copy says afterwards
  bool committed;
};

void PrintTo(const CrashPoint& p, std::ostream* os) { *os << p.name; }
void PrintTo(Route r, std::ostream* os) {
  *os << (r == Route::Command ? "nginx-recover" : "start");
}

const CrashPoint kPoints[] = {
    {"JournalPrepared", "lock", 1, nullptr, nullptr, "prepared", false},
    {"CertificateReplaced", "cert", 1, nullptr, nullptr, "prepared", false},
    {"KeyReplaced", "key", 1, nullptr, nullptr, "prepared", false},
    {"Written", "lock", 2, nullptr, nullptr, "written", false},
    {"TestingAfterWrite", "", 0, "test", nullptr, "written", false},
    {"DuringReload", "", 0, "reload", nullptr, "reloaded", false},
    {"Reloaded", "", 0, nullptr, "reload", "reloaded", false},
    {"Committed", "lock", 4, nullptr, nullptr, "committed", true},
};

// Children of a process, read from /proc.
std::vector<int> childrenOf(int pid) {
  std::vector<int> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return out;
  while (auto* e = ::readdir(dir)) {
    std::ifstream in(tasks + "/" + e->d_name + "/children");
    for (int child; in >> child;) out.push_back(child);
  }
  ::closedir(dir);
  return out;
}

class CrashTest : public RecoveryFixture,
                  public ::testing::WithParamInterface<std::tuple<CrashPoint, Route>> {
 protected:
  std::string renameTarget(const std::string& which) const {
    if (which == "cert") return files_.cert;
    if (which == "key") return files_.key;
    return tx::lockJournalPath(settings_);
  }

  // A forked copy of this test deploys and dies at the point.
  void killForked(const CrashPoint& p) {
    const std::string target = p.renameOnto.empty() ? "" : renameTarget(p.renameOnto);
    const int nth = p.nth;
    const char* after = p.killedAfter;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      KillAfterRename env(target, nth);
      platform::ScopedEnv scoped(env);
      auto runner = [after](const NginxSettings& s, const std::string& action) {
        auto st = runNginx(s, action);
        if (after && action == after) ::raise(SIGKILL);
        return st;
      };
      (void)deployNginxTransaction(settings_, std::nullopt, record(newCert_), runner,
                                   testing::quickVerify);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the point was not reached";
  }

  // The driver program deploys; it and its held nginx call are killed.
  void killDriver(const CrashPoint& p) {
    const std::string call = p.heldCall;
    wrapper_.set(call, WrapperStep::Hold, call == "test" ? 2 : 1);
    korvane::testing::TempDir inputs;
    cli::testing::ChildProcess driver(
        {KORVANE_TXN_DRIVER, "--binary", settings_.Binary, "--config", settings_.Config, "--prefix",
         settings_.Prefix, "--verify-address", settings_.VerifyAddress, "--domain", kDomain,
         "--cert-path", files_.cert, "--key-path", files_.key, "--chain",
         inputs.write("chain.pem", newCert_.chainPem(ca_)), "--key",
         inputs.write("key.pem", newCert_.keyPem, 0600)},
        {"PATH=/usr/bin:/bin"}, inputs.path(), inputs.file("driver.out"));
    ASSERT_TRUE(driver.started());
    ASSERT_TRUE(wrapper_.waitHeld(call, 20s))
        << korvane::testing::readAll(inputs.file("driver.out"));
    // The held nginx call dies with the driver: the runner starts each call
    // in a process group of its own, which the driver's death leaves alone.
    for (int child : childrenOf(::getpid()))
      for (int held : childrenOf(child)) {
        ::kill(-held, SIGKILL);
        ::kill(held, SIGKILL);
      }
    driver.signal(SIGKILL);
    ASSERT_EQ(driver.wait(10s), 128 + SIGKILL);
  }

  Status recover(Route route, std::string& log) {
    if (route == Route::Command) {
      auto done = RecoverNginx(settings_);
      if (!done) return fail(done.error());
      return {};
    }
    agent::testing::CapturedLog captured;
    recoverNginxInstances();
    log = captured.text();
    return {};
  }
};

TEST_P(CrashTest, RecoveryLeavesOneConsistentState) {
  const auto& [point, route] = GetParam();
  if (route == Route::Start) {
    // The instance record holds the scan's address; the binding's journal
    // names its own and must still be recovered at start.
    ASSERT_TRUE(updateNginxRegistry([](nginxRegistry& r) -> Status {
      for (auto& [id, s] : r.Instances) s.VerifyAddress = "127.0.0.1:443";
      return {};
    }));
  }
  if (point.heldCall)
    killDriver(point);
  else
    killForked(point);
  if (HasFatalFailure()) return;

  auto midway = tx::loadJournal(tx::lockJournalPath(settings_));
  ASSERT_TRUE(midway) << midway.error().text();
  EXPECT_EQ(midway->State, point.journalState);

  std::string log;
  auto st = recover(route, log);
  ASSERT_TRUE(st) << st.error().text();
  if (route == Route::Start) {
    EXPECT_THAT(log, HasSubstr("[nginx] interrupted transaction recovered for " + nginx_.config()))
        << log;
  }

  expectInPlace(point.committed ? newCert_ : oldCert_);
  EXPECT_FALSE(testing::pathExists(lockDir()));
  auto journal = tx::loadJournal(platform::joinPath(midway->BackupDir, tx::kJournalFile));
  ASSERT_TRUE(journal) << journal.error().text();
  EXPECT_EQ(journal->State, "recovered");

  // The instance takes deployments again.
  auto fp = deploy(point.committed ? oldCert_ : newCert_);
  EXPECT_TRUE(fp) << fp.error().text();
}

INSTANTIATE_TEST_SUITE_P(Points, CrashTest,
                         ::testing::Combine(::testing::ValuesIn(kPoints),
                                            ::testing::Values(Route::Command, Route::Start)),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).name) +
                                  (std::get<1>(p.param) == Route::Command ? "ByCommand"
                                                                          : "AtStart");
                         });

// A managed change (a new snippet and the include that names it) killed
// after its reload: its journal lives in the managed directory, and
// recovery takes the include out again and removes the snippet.
class ManagedCrashTest : public RecoveryFixture {};

TEST_F(ManagedCrashTest, KilledChangeIsPutBack) {
  const std::string managed = nginxManagedDir(settings_);
  const std::string snippet = managed + "/sites/0123456789abcdef.conf";
  const std::string before = korvane::testing::readAll(nginx_.config());
  const std::string anchor = "server_name example.test;";
  std::string after = before;
  after.insert(after.find(anchor) + anchor.size(), "\n    include " + snippet + ";");
  const std::vector<fileChange> changes = {
      {.Path = snippet, .Data = "add_header X-Managed 1;\n", .MustBeNew = true},
      {.Path = nginx_.config(), .Data = after, .ExpectHash = util::digestText(before)}};
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto runner = [](const NginxSettings& s, const std::string& action) {
      auto st = runNginx(s, action);
      if (action == "reload") ::raise(SIGKILL);
      return st;
    };
    (void)runManagedTx(runner, testing::quickVerify, settings_, kDomain, managed + "/backups",
                       changes, "", "");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_EQ(korvane::testing::readAll(nginx_.config()), after);

  auto st = RecoverNginx(settings_);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(korvane::testing::readAll(nginx_.config()), before);
  EXPECT_FALSE(testing::pathExists(snippet));
  EXPECT_FALSE(testing::pathExists(lockDir()));
  expectInPlace(oldCert_);
}

}  // namespace
}  // namespace korvane::nginx
