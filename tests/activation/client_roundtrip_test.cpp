// The five calls against the double: what the agent sends arrives signed,
// and what the server answers comes back decoded.
#include <gtest/gtest.h>

#include "activation/client.h"
#include "fixture.h"
#include "platform/system.h"

namespace korvane::activation::test {
namespace {

using korvane::testing::kDeployResultPath;
using korvane::testing::kHeartbeatPath;

PendingTask task(int64_t id, std::string domain, std::string bindingId = "") {
  PendingTask t;
  t.TaskId = id;
  t.Domain = std::move(domain);
  t.BindingID = std::move(bindingId);
  t.ExpectedFingerprint = std::string(64, 'a');
  t.CertId = id * 10;
  t.Redirect = id % 2 == 1;
  return t;
}

TEST_F(MirvoTest, PairingGivesCredentialsThatSignLaterCalls) {
  mirvo_->acceptCode("ABCD-1234", {"key-9", "secret-9", 7});
  auto creds = Activate(url(), "ABCD-1234", "web-01", "1.2.3");
  ASSERT_TRUE(creds.has_value()) << creds.error().text();
  EXPECT_EQ(creds->KeyId, "key-9");
  EXPECT_EQ(creds->KeySecret, "secret-9");
  EXPECT_EQ(creds->HostId, 7);

  auto beat = Heartbeat({url(), creds->KeyId, creds->KeySecret}, "1.2.3", "auto", {}, {}, {});
  ASSERT_TRUE(beat.has_value()) << beat.error().text();
  auto seen = mirvo_->requests(kHeartbeatPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].tokenValid) << seen[0].tokenProblem;
  EXPECT_EQ(seen[0].keyId, "key-9");

  // The code is spent; the double refuses it with "msg" alone.
  auto again = Activate(url(), "ABCD-1234", "web-01", "1.2.3");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "activation failed: invalid or used pairing code");
}

TEST_F(MirvoTest, BlankHostnameBecomesTheSystemsHostName) {
  (void)Activate(url(), "C", " \t ", "1");
  auto seen = mirvo_->requests(korvane::testing::kActivatePath);
  ASSERT_EQ(seen.size(), 1u);
  std::string system = platform::hostName();
  EXPECT_EQ(Json::parse(seen[0].body)["hostname"], system.empty() ? "unknown" : system);
}

TEST_F(MirvoTest, HeartbeatBringsTasksChallengesPrepareItemsAndInterval) {
  mirvo_->addTask(task(41, "a.example", "bind-a"), {"crt", "key", ""});
  mirvo_->addTask(task(42, "b.example"), {"crt", "key", ""});
  mirvo_->addChallenge({"tok-1", "tok-1.thumb", "bind-a"});
  mirvo_->addPrepare("bind-b");
  mirvo_->setHeartbeatInterval(45);

  auto data = Heartbeat({url(), kKeyId, kSecret}, "1.2.3", "auto", {}, {}, {});
  ASSERT_TRUE(data.has_value()) << data.error().text();
  EXPECT_TRUE(data->Ok);
  EXPECT_FALSE(data->ServerTime.empty());
  ASSERT_EQ(data->PendingTasks.size(), 2u);
  const PendingTask& first = data->PendingTasks[0];
  EXPECT_EQ(first.TaskId, 41);
  EXPECT_EQ(first.Domain, "a.example");
  EXPECT_EQ(first.BindingID, "bind-a");
  EXPECT_EQ(first.ExpectedFingerprint, std::string(64, 'a'));
  EXPECT_EQ(first.CertId, 410);
  EXPECT_TRUE(first.Redirect);
  EXPECT_EQ(data->PendingTasks[1].BindingID, "");
  EXPECT_FALSE(data->PendingTasks[1].Redirect);
  ASSERT_EQ(data->Challenges.size(), 1u);
  EXPECT_EQ(data->Challenges[0].Token, "tok-1");
  EXPECT_EQ(data->Challenges[0].KeyAuthorization, "tok-1.thumb");
  EXPECT_EQ(data->Challenges[0].BindingID, "bind-a");
  ASSERT_EQ(data->Prepare.size(), 1u);
  EXPECT_EQ(data->Prepare[0].BindingID, "bind-b");
  EXPECT_EQ(data->Config.HeartbeatInterval, 45);
}

TEST_F(MirvoTest, CertificateFetchAndResultReportCloseATask) {
  mirvo_->addTask(task(7, "a.example"), {"-----CRT-----", "-----KEY-----", "-----IC-----"});

  auto cert = FetchDeployCertificate({url(), kKeyId, kSecret}, 7);
  ASSERT_TRUE(cert.has_value()) << cert.error().text();
  EXPECT_EQ(cert->Crt, "-----CRT-----");
  EXPECT_EQ(cert->Key, "-----KEY-----");
  EXPECT_EQ(cert->IC, "-----IC-----");

  DeployResultRequest result{7, "success", "", "", std::string(64, 'a'), 1797487262345};
  auto sent = ReportDeployResult({url(), kKeyId, kSecret}, result);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  EXPECT_EQ(mirvo_->results(), std::vector<DeployResultRequest>{result});

  auto data = Heartbeat({url(), kKeyId, kSecret}, "1", "auto", {}, {}, {});
  ASSERT_TRUE(data.has_value()) << data.error().text();
  EXPECT_TRUE(data->PendingTasks.empty());
  for (const auto& r : mirvo_->requests()) EXPECT_TRUE(r.tokenValid) << r.path;
}

TEST_F(MirvoTest, UnknownTaskIsRejectedWithTheServersMessage) {
  auto cert = FetchDeployCertificate({url(), kKeyId, kSecret}, 99);
  ASSERT_FALSE(cert.has_value());
  EXPECT_EQ(cert.error().text(), "deploy certificate request rejected: task not found");
}

TEST_F(MirvoTest, SiteDiscoveryReturnsTheCounts) {
  auto counts = PostSiteDiscovery({url(), kKeyId, kSecret}, {"a.example", "b.example"}, 443);
  ASSERT_TRUE(counts.has_value()) << counts.error().text();
  EXPECT_EQ(counts->Created, 2);
  EXPECT_EQ(counts->Total, 2);

  mirvo_->setSiteDiscoveryCounts({1, 2, 3, 6});
  counts = PostSiteDiscovery({url(), kKeyId, kSecret}, {"a.example"}, 0);
  ASSERT_TRUE(counts.has_value()) << counts.error().text();
  EXPECT_EQ(counts->Created, 1);
  EXPECT_EQ(counts->Skipped, 2);
  EXPECT_EQ(counts->Failed, 3);
  EXPECT_EQ(counts->Total, 6);
}

struct BadKeyCase {
  const char* name;
  std::string keyId, secret, problem;
};
void PrintTo(const BadKeyCase& c, std::ostream* os) { *os << c.name; }

class BadKeyTest : public MirvoTest, public ::testing::WithParamInterface<BadKeyCase> {};

TEST_P(BadKeyTest, ServerRefusesTheToken) {
  const auto& c = GetParam();
  auto data = Heartbeat({url(), c.keyId, c.secret}, "1", "auto", {}, {}, {});
  ASSERT_FALSE(data.has_value());
  EXPECT_TRUE(data.error().text().starts_with("heartbeat http 401: ")) << data.error().text();
  auto result = ReportDeployResult({url(), c.keyId, c.secret}, {1, "success"});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text().starts_with("deploy/result http 401: "));
  for (const auto& r : mirvo_->requests()) EXPECT_EQ(r.tokenProblem, c.problem);
  EXPECT_TRUE(mirvo_->results().empty());
}

INSTANTIATE_TEST_SUITE_P(Keys, BadKeyTest,
                         ::testing::Values(BadKeyCase{"wrongSecret", kKeyId, "other",
                                                      "signature mismatch"},
                                           BadKeyCase{"unknownKey", "key-x", kSecret,
                                                      "unknown key id"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(MirvoTest, ScriptedFailuresLastTheirCountThenTheNormalAnswerReturns) {
  mirvo_->failStatus(kDeployResultPath, 503, 2);
  DeployResultRequest result{5, "failed", "unknown", "x", "", 0};
  for (int i = 0; i < 2; ++i) {
    auto sent = ReportDeployResult({url(), kKeyId, kSecret}, result);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().text(), "deploy/result http 503: scripted failure 503");
  }
  EXPECT_TRUE(ReportDeployResult({url(), kKeyId, kSecret}, result).has_value());
  EXPECT_EQ(mirvo_->results().size(), 1u);
}

}  // namespace
}  // namespace korvane::activation::test
