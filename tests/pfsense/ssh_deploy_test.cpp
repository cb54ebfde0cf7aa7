// The agent's side of an SSH deployment with the exchange replaced: what it
// asks of the device and how it reads the answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_fixture.h"
#include "pfsense/errors.h"
#include "pfsense/ssh/ssh_remote.h"
#include "support/cert_factory.h"

namespace korvane::pfsense {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

class SSHDeploy : public ::testing::Test {
 protected:
  // Each exchange answers with the next reply; requests are kept.
  decltype(runRemoteFunc.override({})) remote_ = runRemoteFunc.override(
      [this](const Context&, const nlohmann::ordered_json& req, const SSHSettings&) -> Result<json> {
        requests_.push_back(json::parse(req.dump()));
        auto next = std::move(replies_.front());
        replies_.erase(replies_.begin());
        return next;
      });
  Result<Deployed> deploy() {
    return DeploySSH(Context(), store_, ssh_,
                     {"gw", "ref1", true, std::string(64, 'a'), leaf_.certPem, leaf_.keyPem});
  }
  json served(const std::string& crt) const {
    return {{"changed", true}, {"reloaded", true}, {"haproxy", true}, {"crt", crt},
            {"probes", {{{"frontend", "fe"}, {"match", true}}}}};
  }

  korvane::testing::TestCert leaf_ = korvane::testing::makeLeaf({"www.example"});
  SSHSettings ssh_{"127.0.0.1:22", "admin", "", "SHA256:x", true, "the-password"};
  testing::MemoryStore store_;
  std::vector<json> requests_;
  std::vector<Result<json>> replies_;
};

TEST_F(SSHDeploy, TheSameCertificateAfterAFailedReloadForcesTheReload) {
  replies_.push_back(fail(remoteError("pfsense_reload_failed", "HAProxy check or reload failed: x")));
  replies_.push_back(served(leaf_.certPem));
  replies_.push_back(served(leaf_.certPem));
  auto failed = deploy();
  EXPECT_EQ(Reason(failed.error()), "pfsense_reload_failed");
  auto done = deploy();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(done->served);
  EXPECT_TRUE(deploy());
  ASSERT_EQ(requests_.size(), 3u);
  EXPECT_EQ(requests_[0]["forceReload"], false);
  EXPECT_EQ(requests_[1]["forceReload"], true);
  EXPECT_EQ(requests_[2]["forceReload"], false);
  EXPECT_EQ(requests_[1]["expect"], std::string(64, 'a'));
  EXPECT_THAT(requests_[1]["txid"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{16}"));
  EXPECT_NE(requests_[0]["txid"], requests_[1]["txid"]);
}

TEST_F(SSHDeploy, AnotherCertificateReadBackIsAMismatchAndNoSecretIsInTheError) {
  auto other = korvane::testing::makeLeaf({"www.example"});
  replies_.push_back(served(other.certPem));
  auto r = deploy();
  ASSERT_FALSE(r);
  EXPECT_EQ(Reason(r.error()), "pfsense_verify_mismatch");
  EXPECT_THAT(r.error().text(), HasSubstr("pfSense returned a different certificate"));
  for (const auto& text : {r.error().text(), Describe(r.error())}) {
    EXPECT_THAT(text, Not(HasSubstr("the-password")));
    EXPECT_THAT(text, Not(HasSubstr("PRIVATE KEY")));
  }
  EXPECT_THAT(store_.values()[reloadStateKey("gw", "ref1")], HasSubstr("\"reload_ok\":false"));
}

TEST_F(SSHDeploy, FailuresWithoutARemoteReason) {
  struct Case {
    Error err;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {hostKeyMismatchError(), "pfsense_host_key_mismatch"},
      {Error("ssh: handshake failed: ssh: unable to authenticate, attempted methods [publickey]"),
       "pfsense_auth_failed"},
      {Error("dial tcp 127.0.0.1:22: connection refused"), "pfsense_unreachable"},
  };
  for (const auto& c : cases) {
    replies_.push_back(fail(c.err));
    EXPECT_EQ(Reason(deploy().error()), c.reason) << c.err.text();
  }
  replies_.push_back(json::array());
  EXPECT_EQ(Reason(deploy().error()), "pfsense_protocol");
}

}  // namespace
}  // namespace korvane::pfsense
