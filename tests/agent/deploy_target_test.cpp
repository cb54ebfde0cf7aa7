/*
 * Runs deployment tasks through the shared task code with a target that only records its calls.
 * The certificate comes from a replaced fetch hook and matches the task's domain and fingerprint,
 * so it reaches deploy, whose result becomes the outcome to report. Tests of runTarget look at the
 * outcome and at the lock during delivery, while tests of runClaim look at what is reported and
 * whether the follow-up runs. Two further tests cover failure wording and the joining of a
 * certificate with its chain.
 */
#include "agent/deploy_target.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/result_queue.h"
#include "agent/task_road.h"
#include "support/cert_factory.h"
#include "util/files.h"
#include "work_dir.h"

namespace korvane::agent {
namespace {

using activation::DeployCertificate;
using activation::DeployResultRequest;
using activation::PendingTask;

// A target that records what the road hands it.
class RecordingTarget final : public DeployTarget {
 public:
  explicit RecordingTarget(bool heldUntilReported) : held_(heldUntilReported) {}
  // Hands out the address of this target's own mutex, which is mutable because this method is
  // const. The target must therefore outlive any use of the policy.
  LockPolicy lockPolicy() const override { return {&lock, held_}; }
  Result<std::string> deploy(const CheckedCertificate& cert) override {
    chains.push_back(cert.chain);
    return seen;
  }
  // Claims every error as the result of a stop, so a test can show that this answer alone does not
  // turn a failure into a stopped task.
  bool endedByStop(const Error&) const override { return true; }
  void afterSuccess() override { ++followUps; }

  mutable std::mutex lock;
  // What deploy returns: a fingerprint by default, or a failure when a test assigns one.
  Result<std::string> seen = std::string("fp");
  std::vector<std::string> chains;
  int followUps = 0;

 private:
  bool held_;
};

// Tries the lock from another thread, because calling try_lock on a std::mutex the calling thread
// already owns is undefined. The get call waits for the answer, so the probe has released the
// mutex before this returns.
bool heldElsewhere(std::mutex& m) {
  return std::async(std::launch::async, [&] {
           if (!m.try_lock()) return true;
           m.unlock();
           return false;
         }).get();
}

TEST(DeployTarget, AFailureReadsByItsStep) {
  RecordingTarget t(false);
  const Error cause("server said no");
  EXPECT_EQ(t.failure(TaskStep::Fetch, cause).reasonCode, "fetch_failed");
  EXPECT_EQ(t.failure(TaskStep::Fetch, cause).message, "fetch: server said no");
  EXPECT_EQ(t.failure(TaskStep::Certificate, cause).reasonCode, "certificate_invalid");
  EXPECT_EQ(t.failure(TaskStep::Certificate, cause).message, "certificate_invalid: server said no");
  // The fetch and certificate steps supply a code and a prefix of their own. In the deploy step
  // the code depends on the error, and a plain one gives "unknown" and its bare text.
  EXPECT_EQ(t.failure(TaskStep::Deploy, cause).reasonCode, "unknown");
  EXPECT_EQ(t.failure(TaskStep::Deploy, cause).message, "server said no");
}

TEST(DeployTarget, ChainJoinsDifferOnlyInTheCertificatesFinalNewlines) {
  // The plain join keeps both final newlines and adds one as separator, making three. The trimmed
  // join drops them first, leaving one.
  EXPECT_EQ(withChain("CRT\n\n", "IC\n"), "CRT\n\n\nIC\n");
  EXPECT_EQ(withChain("CRT\n\n", "IC\n", ChainJoin::TrimmedEnd), "CRT\nIC\n");
  for (auto join : {ChainJoin::Plain, ChainJoin::TrimmedEnd}) {
    // The certificate already carries this chain apart from surrounding newlines, so it is not
    // added twice.
    EXPECT_EQ(withChain("CRT\nIC\n", "\nIC\n\n", join), "CRT\nIC\n");
    EXPECT_EQ(withChain("CRT\n", "", join), "CRT\n");
  }
}

class TargetRoad : public ::testing::Test {
 protected:
  PendingTask task() const {
    PendingTask t;
    t.TaskId = 9;
    t.Domain = "road.example.test";
    t.ExpectedFingerprint = util::certificateFingerprint(leaf.cert.get());
    return t;
  }

  testing::InTempDir dir;
  korvane::testing::TestCert leaf = korvane::testing::makeLeaf({"road.example.test"});
  // Declared after leaf so that the hook is removed before the certificate it reads is destroyed.
  decltype(fetchDeployCertificateFunc.override({})) fetch_ = fetchDeployCertificateFunc.override(
      [this](const activation::Credentials&, int64_t) -> Result<DeployCertificate> {
        return DeployCertificate{leaf.certPem, leaf.keyPem, ""};
      });
};

TEST_F(TargetRoad, TheLockIsHeldAtDeliveryOnlyWhenTheTargetSaysSo) {
  for (bool held : {false, true}) {
    RecordingTarget target(held);
    bool lockedAtDelivery = false;
    // The callback runs at delivery, possibly on the thread that holds the lock, hence the check
    // from another thread.
    auto outcome = runTarget({"http://127.0.0.1:9", "kid", "s"}, task(), target,
                             [&](const DeployResultRequest&) {
                               lockedAtDelivery = heldElsewhere(target.lock);
                             });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->Status, "success");
    EXPECT_EQ(outcome->Fingerprint, "fp");
    EXPECT_EQ(lockedAtDelivery, held);
    EXPECT_EQ(target.chains, std::vector<std::string>{leaf.certPem});
  }
}

TEST_F(TargetRoad, OnlyAReportedSuccessIsFollowedUp) {
  std::vector<DeployResultRequest> sent;
  auto report = reportDeployResultFunc.override(
      [&](const activation::Credentials&, const DeployResultRequest& r) -> Status {
        sent.push_back(r);
        return {};
      });
  auto ok = std::make_shared<RecordingTarget>(false);
  EXPECT_TRUE(runClaim({"http://127.0.0.1:9", "kid", "s"}, task(), ok));
  EXPECT_EQ(ok->followUps, 1);

  // Without a stop, a failure the target would call stopped is a failure.
  auto failing = std::make_shared<RecordingTarget>(false);
  // The claim still returns true, since the failure is reported; only the follow-up is skipped.
  failing->seen = fail("device gone");
  EXPECT_TRUE(runClaim({"http://127.0.0.1:9", "kid", "s"}, task(), failing));
  EXPECT_EQ(failing->followUps, 0);

  // A task that belongs to no target here gives false and sends no report, so the count below
  // stays at two.
  EXPECT_FALSE(runClaim({"http://127.0.0.1:9", "kid", "s"}, task(), NotMine{}));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Status, "success");
  EXPECT_EQ(sent[1].Status, "failed");
  EXPECT_EQ(sent[1].ErrorMessage, "device gone");
}

}  // namespace
}  // namespace korvane::agent
