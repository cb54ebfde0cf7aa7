// HTTP-01 preparation end to end with a private nginx on port 80 of
// 127.0.0.1, the only address the local probe of a wildcard listen uses.
// Every test here owns that port for its run; ctest runs them one at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "agent/ops/nginx.h"
#include "agent/prepare_queue.h"
#include "agent/work_dir.h"
#include "config/store.h"
#include "nginx/managed/challenge_dirs.h"
#include "nginx/discovery/block_facts.h"
#include "nginx/instance/command.h"
#include "nginx/managed/managed_dirs.h"
#include "nginx/managed/prepare.h"
#include "nginx/managed/probe.h"
#include "nginx/discovery/registry.h"
#include "nginx/discovery/registry_lookup.h"
#include "nginx/discovery/reports.h"
#include "nginx/discovery/scan_support.h"
#include "nginx/discovery/site_scan.h"
#include "platform/clock.h"
#include "support/file_helpers.h"
#include "support/nginx_instance.h"
#include "support/wait_until.h"

namespace korvane::nginx {
namespace {

namespace fs = std::filesystem;
using korvane::testing::NginxInstance;
using korvane::testing::readAll;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kProbeRefused =
    "已插入验证配置，但本机访问 http://a.test/.well-known/acme-challenge/ "
    "未返回验证文件（HTTP 404），请检查是否有其他配置拦截了该路径";

// Empty when port 80 of 127.0.0.1 can be bound; else why not.
std::string port80Busy() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  int on = 1;
  // Lingering connections of an earlier test do not count; a listener does.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(80);
  std::string why;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) why = std::strerror(errno);
  ::close(fd);
  return why;
}

bool port80Accepts() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(80);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::vector<std::string> probeFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(agent::kProbeFilePrefix))
      out.push_back(e.path().filename().string());
  return out;
}

class Port80PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
    const std::string busy = port80Busy();
    ASSERT_EQ(busy, "") << "port 80 of 127.0.0.1 is taken (" << busy
                        << "); these tests need it to themselves: stop whatever listens there";
    ASSERT_TRUE(config::InitConfig());
    ASSERT_TRUE(config::SetConfig("", "approval_mode", "auto"));
    settings_ = {nginx_.binary(), nginx_.config(), nginx_.prefix(), "127.0.0.1:443"};
  }

  // Starts the instance with one block for a.test and scans it.
  void start(const std::string& extra) {
    const std::string servers = "server {\n    listen 127.0.0.1:80;\n    server_name a.test;\n" +
                                extra + "}\n";
    auto st = nginx_.start(servers);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(korvane::testing::waitUntil(port80Accepts, std::chrono::seconds(5)))
        << "nginx does not answer on 127.0.0.1:80";
    auto sites = rescanNginxInstance(settings_);
    ASSERT_TRUE(sites) << sites.error().text();
    ASSERT_EQ(sites->sites.size(), 1u);
    site_ = sites->sites.front();
    ASSERT_TRUE(site_.AcmeHTTPEligible) << site_.Reason;
  }

  std::string managed() const { return nginxManagedDir(settings_); }
  std::vector<std::string> snippets() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(managed() + "/sites", ec))
      out.push_back(e.path().string());
    return out;
  }
  std::map<std::string, prepareFailure> prepareErrors() const {
    auto r = loadNginxRegistry();
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->PrepareErrors : std::map<std::string, prepareFailure>{};
  }

  agent::testing::InTempDir cwd_;
  agent::testing::CapturedLog log_;
  platform::TimePoint now_ =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  korvane::testing::FakeClock clock_{[this] { return now_; }};
  // The scan takes only standard port-80 listens for HTTP-01, while this
  // instance may not bind the wildcard: its loopback listen stands in for one.
  decltype(agent::nginxOps().nginxChallengeDirsFunc.override({})) dirs_ =
      agent::nginxOps().nginxChallengeDirsFunc.override(readNginxChallengeDirs);
  // The engine's prepare queue hands its batches to nginx's preparation.
  decltype(agent::nginxOps().prepareNginxBindingsFunc.override({})) prepare_ =
      agent::nginxOps().prepareNginxBindingsFunc.override(prepareNginxBindings);
  decltype(agent::nginxOps().recordPrepareErrorsFunc.override({})) record_ =
      agent::nginxOps().recordPrepareErrorsFunc.override(recordPrepareErrors);
  decltype(discoverNginxFunc.override({})) scan_ =
      discoverNginxFunc.override([](const NginxSettings& s) -> Result<std::vector<NginxSite>> {
        auto sites = DiscoverNginx(s);
        if (!sites) return sites;
        for (auto& site : *sites) {
          if (site.Listens != std::vector<std::string>{"127.0.0.1:80"} ||
              site.Reason != kReasonCustomListen)
            continue;
          site.Reason.clear();
          site.AcmeHTTPEligible = true;
          site.AcmeHTTP = site.Managed;
        }
        return sites;
      });
  NginxInstance nginx_;
  NginxSettings settings_;
  NginxSite site_;
};

TEST_F(Port80PrepareTest, AHeartbeatReplyPreparesTheSiteAndItsTokensAreServed) {
  ASSERT_NO_FATAL_FAILURE(start("    root " + nginx_.path("html") + ";\n"));
  const std::string before = readAll(nginx_.config());
  activation::HeartbeatResponseData reply;
  reply.Prepare.push_back({site_.BindingID});
  reply.Challenges.push_back({"tok-1", "tok-1.key", site_.BindingID});
  agent::prepareQueue queue;
  queue.process(reply);
  queue.waitIdle();
  EXPECT_THAT(log_.text(), ::testing::Not(HasSubstr("[prepare]")));

  // One snippet, challenge-only, and one include line in the block.
  auto files = snippets();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(readAll(files[0]), HasSubstr("location ^~ /.well-known/acme-challenge/ {\n"));
  EXPECT_THAT(readAll(files[0]), ::testing::Not(HasSubstr("ssl_certificate")));
  std::string want = before;
  want.insert(want.find("server {") + 8, "\n    include " + files[0] + "; # managed by brisval");
  EXPECT_EQ(readAll(nginx_.config()), want);
  EXPECT_THAT(probeFiles(managedChallengeDir(managed())), IsEmpty());
  EXPECT_EQ(prepareErrors().count(site_.BlockID), 0u);
  auto rec = loadNginxRegistry()->Scans.at(site_.BindingID);
  EXPECT_TRUE(rec.Site.AcmeHTTP);

  // What the ACME server will fetch. A worker of the old configuration may
  // still answer for a moment after the reload.
  auto fetch = [] {
    return agent::probeGet("http://127.0.0.1:80/.well-known/acme-challenge/tok-1", "a.test");
  };
  auto served = fetch();
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       served && served->status == 404 && std::chrono::steady_clock::now() < end;
       served = fetch())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(served) << served.error().error.text();
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "tok-1.key");
}

TEST_F(Port80PrepareTest, AServerLevelRewriteFailsTheProbeKeepsTheChangeAndRecordsTheError) {
  ASSERT_NO_FATAL_FAILURE(start("    root " + nginx_.path("html") + ";\n" +
                                "    rewrite ^ /elsewhere last;\n"));
  // The probe can never get through here: its pauses between attempts need not pass.
  clock_.sleep = [](platform::SteadyDuration) {};
  auto r = agent::prepareAndRecord({site_.BindingID});
  ASSERT_TRUE(r[site_.BindingID].Err);
  EXPECT_EQ(r[site_.BindingID].Err->text(), kProbeRefused);
  EXPECT_EQ(r[site_.BindingID].BlockID, site_.BlockID);

  // The snippet and include stay, and nginx accepts them.
  ASSERT_EQ(snippets().size(), 1u);
  EXPECT_THAT(readAll(nginx_.config()), HasSubstr("; # managed by brisval\n"));
  EXPECT_TRUE(runNginx(settings_, "test"));
  EXPECT_THAT(probeFiles(managedChallengeDir(managed())), IsEmpty());

  auto errors = prepareErrors();
  ASSERT_EQ(errors.count(site_.BlockID), 1u);
  EXPECT_EQ(errors[site_.BlockID].Message, kProbeRefused);
  EXPECT_LE(errors[site_.BlockID].Message.size(), 900u);
  EXPECT_EQ(errors[site_.BlockID].At, now_);
  EXPECT_EQ(agent::activePrepareError(errors, site_.BlockID, now_ + std::chrono::seconds(120)),
            kProbeRefused);
  EXPECT_EQ(agent::activePrepareError(errors, site_.BlockID, now_ + std::chrono::seconds(121)), "");

  // The heartbeat tells the server why the managed block is not ready.
  auto registry = loadNginxRegistry();
  ASSERT_TRUE(registry) << registry.error().text();
  bool reported = false;
  for (const auto& e : nginxDomainEntries(*registry, "auto")) {
    if (e.BlockID != site_.BlockID) continue;
    reported = true;
    EXPECT_TRUE(e.Managed);
    EXPECT_EQ(e.PrepareError, kProbeRefused);
  }
  EXPECT_TRUE(reported);

  // The retry changes nothing and still does not report the block ready.
  now_ += std::chrono::seconds(31);
  r = agent::prepareAndRecord({site_.BindingID});
  ASSERT_TRUE(r[site_.BindingID].Err);
  EXPECT_EQ(r[site_.BindingID].Err->text(), kProbeRefused);
  EXPECT_EQ(snippets().size(), 1u);
  EXPECT_EQ(prepareErrors()[site_.BlockID].At, now_);
}

TEST_F(Port80PrepareTest, ABlockThatFailsTheConfigurationTestIsRestoredByteForByte) {
  // The block's own challenge location clashes with the snippet's.
  ASSERT_NO_FATAL_FAILURE(start("    location ^~ /.well-known/acme-challenge/ {\n"
                                "        return 404;\n    }\n"));
  const std::string before = readAll(nginx_.config());
  auto r = agent::prepareAndRecord({site_.BindingID});
  ASSERT_TRUE(r[site_.BindingID].Err);
  EXPECT_EQ(readAll(nginx_.config()), before);
  EXPECT_THAT(snippets(), IsEmpty());
  const std::string message = prepareErrors()[site_.BlockID].Message;
  EXPECT_THAT(message, ::testing::StartsWith("nginx -t 检查未通过，已恢复原配置："));
  EXPECT_THAT(message, HasSubstr("duplicate location"));
  EXPECT_TRUE(port80Accepts());
}

}  // namespace
}  // namespace korvane::nginx
