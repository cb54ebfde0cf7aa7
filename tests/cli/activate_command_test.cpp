// The activate command in this process: what it prints after pairing and
// the approval mode it leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/ops/nginx.h"
#include "cli/activation_flow.h"
#include "cli/cli_fixture.h"
#include "config/store.h"
#include "support/mirvo/mirvo_double.h"

namespace korvane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using korvane::testing::MirvoDouble;

constexpr const char* kLocalLine =
    "Local approval enabled: authorize sites with nginx-authorize / nginx-plan / iis-register / "
    "pem-register, then run daemon.\n";
constexpr const char* kAutoLine =
    "Auto mode: sites appear in the web console while daemon is running; select them to enable "
    "deployment.\n";

// Runs the activate command against a server double that knows one code, AB12, and pairs it as
// host 42. nginx discovery is replaced for the fixture's lifetime, so the output compared below
// does not depend on the machine.
class ActivateCommandTest : public testing::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    auto started = MirvoDouble::start();
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
    server_->acceptCode("AB12", {"kid-1", "secret-1", 42});
  }

  testing::CommandRun activate(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"activate", "--url", server_->url(), "--code", "AB12"};
    args.insert(args.end(), extra.begin(), extra.end());
    return execute(args);
  }
  // A missing mode reads as "?", which equals no expected mode.
  std::string mode() const { return config::GetConfig("", "approval_mode").value_or("?"); }

  std::unique_ptr<MirvoDouble> server_;
  // Never the machine's own nginx.
  decltype(agent::nginxOps().runNginxAutoDiscoveryFunc.override({})) noDiscovery_ =
      agent::nginxOps().runNginxAutoDiscoveryFunc.override(
          [] { return std::vector<activation::ServiceReport>{}; });
};

struct ModeCase {
  const char* name;
  std::string before;  // configuration text before pairing
  std::vector<std::string> flags;
  std::string mode;
  std::string lastLine;
};
// GoogleTest then shows a failing case by its name instead of its raw bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ActivateModeTest : public ActivateCommandTest,
                         public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ActivateModeTest, LeavesTheModeAndSaysWhatItMeans) {
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // activate reads it. For the first pairing this leaves an empty file.
  std::ofstream(path(config::kConfigFile)) << GetParam().before;
  auto r = activate(GetParam().flags);
  ASSERT_TRUE(r.status) << r.status.error().text();
  // The whole output is compared: with no discovery reports, the connection line is followed
  // directly by the line for the mode.
  EXPECT_EQ(r.out, "Host connected (hostId=42).\n" + GetParam().lastLine);
  EXPECT_EQ(mode(), GetParam().mode);
}

// Without the flag a new host becomes auto. The flag gives local on a new host and also replaces
// an auto stored at an earlier pairing.
INSTANTIATE_TEST_SUITE_P(
    Modes, ActivateModeTest,
    ::testing::Values(
        ModeCase{"FirstPairing", "", {}, "auto", kAutoLine},
        ModeCase{"FirstPairingRequiringLocal", "", {"--require-local-approval"}, "local",
                 kLocalLine},
        ModeCase{"AutoHostRequiringLocal", "approval_mode = auto\n[third.mirvo]\nkey_id = old\n",
                 {"--require-local-approval"}, "local", kLocalLine}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ActivateCommandTest, RequiringLocalApprovalStoresNothingWhenPairingFails) {
  // The double does not know ZZ99. The mode asked for by the flag must not be stored ahead of the
  // pairing, or a refused code would still change the host.
  auto r = execute({"activate", "--url", server_->url(), "--code", "ZZ99",
                    "--require-local-approval"});
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().text(), HasSubstr("activation failed"));
  EXPECT_THAT(confText(), Not(HasSubstr("approval_mode")));
  EXPECT_THAT(confText(), Not(HasSubstr("key_id")));
}

TEST_F(ActivateCommandTest, ReportsEachNginxTheDiscoveryFound) {
  // Laid over the fixture's empty discovery. The report with an Error prints that text after its
  // kind; the other prints version and configuration path. Both come in the order found, before
  // the mode line.
  auto discovery = agent::nginxOps().runNginxAutoDiscoveryFunc.override([] {
    return std::vector<activation::ServiceReport>{
        {.Kind = "nginx", .Error = "nginx -t failed: permission denied"},
        {.Kind = "nginx", .Version = "1.24.0", .Binary = "/usr/sbin/nginx",
         .Config = "/etc/nginx/nginx.conf"}};
  });
  auto r = activate();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.out, std::string("Host connected (hostId=42).\n"
                               "nginx: nginx -t failed: permission denied\n"
                               "Found nginx 1.24.0 (/etc/nginx/nginx.conf)\n") +
                       kAutoLine);
}

}  // namespace
}  // namespace korvane::cli
