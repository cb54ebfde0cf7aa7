// The heartbeat loop publishes challenges into the managed webroot of a real
// nginx, whose worker serves them (as an unprivileged account when the test
// runs as root, so the directory and file modes are what lets it read).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/discovery_loop.h"
#include "agent/heartbeat.h"
#include "agent/ops/nginx.h"
#include "agent/work_dir.h"
#include "config/store.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "nginx/managed/challenge_dirs.h"
#include "platform/process.h"
#include "support/kept_overrides.h"
#include "support/file_helpers.h"
#include "support/nginx_instance.h"
#include "util/diag_log.h"
#include "support/fake_clock.h"

namespace korvane::agent {
namespace {

namespace fs = std::filesystem;
using activation::Challenge;
using activation::HeartbeatResponseData;
using korvane::testing::modeOf;
using korvane::testing::NginxInstance;
using korvane::testing::NginxInstanceOptions;
using testing::CapturedLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::InTempDir;
using ::testing::IsEmpty;
using testing::writeText;
using Clock = std::chrono::steady_clock;

// The first block answers 421 to a request without the site's Host header, so a wrong host cannot
// pass for a missing token, which gives 404. nginx appends the whole URI to root, so a token file
// is read from conf/brisval/acme/.well-known/acme-challenge, the directory SetUp keeps in
// webroot_.
constexpr const char* kServers = R"(
server {
    listen 127.0.0.1:@PORT0@ default_server;
    server_name _;
    return 421;
}
server {
    listen 127.0.0.1:@PORT0@;
    server_name site.test;
    location ^~ /.well-known/acme-challenge/ {
        default_type text/plain;
        root @PREFIX@/conf/brisval/acme;
    }
    location / {
        return 404;
    }
}
)";

const std::string kToken = "Tok_9-aZ";
const std::string kKeyAuthorization = kToken + ".Thumb-print_0";

struct Fetched {
  int status = 0;
  std::string body;
};

// Drives the real loop in simulated time. The loop sends a heartbeat, gets the next scripted reply
// and then waits, and the wait hook runs the test's next step against nginx. The number of entries
// in onWait_ therefore sets how many rounds run: three steps give three heartbeats.
class ChallengeNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
    NginxInstanceOptions opts;
    opts.ports = 1;
    // Run by root, nginx would otherwise leave the choice of worker account to its defaults.
    // Naming an unprivileged one makes the modes of the published files matter.
    if (::geteuid() == 0) opts.user = "nobody nogroup";
    nginx_ = std::make_unique<NginxInstance>(opts);
    // The worker must be able to traverse these two levels to reach the webroot. Everything below
    // conf is left to the code under test.
    fs::permissions(nginx_->prefix(), fs::perms(0755));
    fs::permissions(nginx_->path("conf"), fs::perms(0755));
    ASSERT_TRUE(nginx_->start(kServers)) << nginx_->errorLogText();
    webroot_ = nginx_->path("conf/brisval/acme/.well-known/acme-challenge");

    db::ResetStoreForTesting();
    overrides_.keep(nginxOps().nginxChallengeDirsFunc, nginx::readNginxChallengeDirs);
    // No discovery worker: the loop's waits on the simulated clock are its own.
    overrides_.keep(startDiscoveryFunc, [](platform::CancelToken) { return DiscoveryWorker{}; });
    overrides_.keep(db::dataDirectory,
         [] { return Result<std::string>((fs::current_path() / ".korvane").string()); });
    overrides_.keep(util::diagLogTargets,
         [] { return std::vector<std::string>{(fs::current_path() / "diag.log").string()}; });
    clock_.steady = [this] { return now_; };
    // Time moves only here. Each wait uses one step and the last one cancels the loop's token, so
    // onWait_ needs at least one entry: with none, the index below would be out of range.
    clock_.wait = [this](const platform::CancelToken& t, Clock::duration d) {
      now_ += d;
      onWait_[waits_++]();
      if (waits_ == onWait_.size()) t.cancel();
      return t.cancelled();
    };
    overrides_.keep(heartbeatFunc,
         [this](const activation::Credentials&, const std::string&, const std::string&,
                const std::vector<activation::ServiceReport>&,
                const std::vector<activation::DomainEntry>&,
                const std::vector<std::string>& tokens) -> Result<HeartbeatResponseData> {
           sentTokens_.push_back(tokens);
           HeartbeatResponseData r;
           r.Ok = true;
           // The request was just recorded, so the first heartbeat has size 1 and takes
           // replies_[0]. Past the end of replies_ the challenge list stays empty, which is what
           // makes the loop withdraw its tokens.
           if (sentTokens_.size() <= replies_.size())
             r.Challenges = replies_[sentTokens_.size() - 1];
           return r;
         });
  }

  void TearDown() override { db::ResetStoreForTesting(); }

  // One site of the instance, as the last scan recorded it.
  void registerSite(const std::string& bindingId) {
    nlohmann::ordered_json settings = {{"Binary", nginx_->binary()},
                                       {"Config", nginx_->config()},
                                       {"Prefix", nginx_->prefix()},
                                       {"VerifyAddress", nginx_->verifyAddress()}};
    nlohmann::ordered_json site = {
        {"bindingId", bindingId}, {"instanceId", "inst-1"}, {"domain", "site.test"}};
    // The site appears only under scans, keyed by its binding id, and points to its instance
    // through instanceId. The bindings object stays empty.
    nlohmann::ordered_json registry = {
        {"instances", {{"inst-1", settings}}},
        {"bindings", nlohmann::ordered_json::object()},
        {"scans", {{bindingId, {{"site", site}, {"sourceHash", ""}, {"scannedAt", ""}}}}}};
    writeText("config/nginx-bindings.json", registry.dump(2));
  }

  // Asks nginx for a token with curl and returns the status and the exact body. An HTTP error such
  // as 404 is still a successful curl run and keeps its status; status 0 means curl itself failed
  // or could not be run.
  Fetched fetch(const std::string& token) {
    platform::RunOptions run;
    run.argv = {"curl",
                "-sS",
                "--noproxy",
                "*",
                "--max-time",
                "10",
                "-o",
                "-",
                "-w",
                "\n%{http_code}",
                "-H",
                "Host: site.test",
                "http://" + nginx_->verifyAddress() + "/.well-known/acme-challenge/" + token};
    run.timeout = std::chrono::seconds(15);
    auto r = platform::runProcess(run);
    if (!r || r->exitCode != 0) return {};
    // curl appends a line feed and the status after the body, so the last line feed is the
    // separator. "abc\n200" splits into "abc" and 200, and a line feed ending the body itself
    // would stay in the body and fail an exact comparison.
    const size_t nl = r->output.rfind('\n');
    return {std::stoi(r->output.substr(nl + 1)), r->output.substr(0, nl)};
  }

  void runLoop() {
    writeText(config::kConfigFile,
              "[third.mirvo]\napi_url = http://127.0.0.1:9\nkey_id = kid\nkey_secret = ks\n");
    // The checks after runLoop need this call to return only once the loop has stopped. The caller
    // keeps no token, so the cancel in the wait hook is what ends it.
    StartHeartbeatLoop(platform::CancelToken(), "1.0.0");
  }


  InTempDir cwd_;
  CapturedLog log_;
  std::unique_ptr<NginxInstance> nginx_;
  std::string webroot_;
  std::vector<std::vector<Challenge>> replies_;  // challenges by heartbeat; none after them
  std::vector<std::function<void()>> onWait_;    // the loop stops after the last
  size_t waits_ = 0;
  Clock::time_point now_{};
  korvane::testing::FakeClock clock_;
  std::vector<std::vector<std::string>> sentTokens_;
  // Declared last so that it is destroyed first: the hooks capture this fixture and must be gone
  // before the members they use.
  korvane::testing::KeptOverrides overrides_;
};

TEST_F(ChallengeNginxTest, HeartbeatPublishesServesReportsAndPrunesTokenFiles) {
  registerSite("site-1");
  // A webroot left closed by someone else is opened for the worker.
  fs::create_directories(webroot_);
  // Closes each level from the webroot up to, but not including, conf. Under a separate worker
  // account 0700 blocks every read until the loop opens the directories again.
  for (fs::path p = webroot_; p != nginx_->path("conf"); p = p.parent_path())
    fs::permissions(p, fs::perms(0700));
  writeText(webroot_ + "/brisval-probe.keep", "probe");
  fs::create_directories(webroot_ + "/subdir");

  // Only the first challenge is acceptable. The second has a slash in its token and the third a
  // path in its binding id, and neither may create a file.
  replies_ = {{{kToken, kKeyAuthorization, "site-1"},
               {"bad/token", "bad/token.x", "site-1"},
               {"other", "other.x", "site-1/../x"}}};
  Fetched served, afterRemoval;
  uint32_t fileMode = 0;
  // The first step runs after the heartbeat that delivered the challenge, the second after one
  // whose reply had none, and the third only lets a last report go out.
  onWait_ = {[&] {
               served = fetch(kToken);
               fileMode = modeOf(webroot_ + "/" + kToken);
             },
             [&] { afterRemoval = fetch(kToken); }, [] {}};
  runLoop();

  EXPECT_EQ(served.status, 200) << nginx_->errorLogText();
  EXPECT_EQ(served.body, kKeyAuthorization) << "exactly, no newline";
  EXPECT_EQ(fileMode, 0644u);
  // Reports trail the replies by one heartbeat: the first goes out before anything is published,
  // the second names the published token, and the third follows its removal.
  ASSERT_EQ(sentTokens_.size(), 3u);
  EXPECT_THAT(sentTokens_[0], IsEmpty());
  EXPECT_THAT(sentTokens_[1], ElementsAre(kToken));
  EXPECT_THAT(sentTokens_[2], IsEmpty());

  EXPECT_EQ(afterRemoval.status, 404);
  EXPECT_FALSE(fs::exists(webroot_ + "/" + kToken));
  // Pruning may take only the token file; the probe file and the subdirectory were there before
  // and must survive.
  EXPECT_TRUE(fs::exists(webroot_ + "/brisval-probe.keep"));
  EXPECT_TRUE(fs::is_directory(webroot_ + "/subdir"));
  EXPECT_FALSE(fs::exists(webroot_ + "/bad"));
  EXPECT_EQ(modeOf(webroot_), 0755u);

  const std::string log = log_.text();
  EXPECT_THAT(log, HasSubstr("[challenge] ignoring invalid challenge for binding \"site-1\"\n"));
  EXPECT_THAT(log,
              HasSubstr("[challenge] ignoring invalid challenge for binding \"site-1/../x\"\n"));
}

}  // namespace
}  // namespace korvane::agent
