/*
 * Runs HandleDeployTask on single tasks and checks the one outcome each produces: what is
 * reported, how often a certificate is fetched and what gets deployed. A Harness replaces the
 * server calls, the pfSense and service claims and, on request, the Nginx operations with
 * recording overrides, while the local store and the certificate checks run for real. A test
 * arranges harness and task first, then runs the task and reads the recorded calls. Overrides,
 * store and deploy lock are shared by the whole process, so a harness undoes its changes when it
 * goes out of scope.
 */
#include "agent/task_road.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/deploy_errors.h"
#include "agent/locks.h"
#include "agent/ops/nginx.h"
#include "agent/ops/pfsense.h"
#include "agent/ops/service_bindings.h"
#include "agent/result_queue.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "platform/clock.h"
#include "support/fake_clock.h"
#include "support/cert_factory.h"
#include "util/files.h"
#include "work_dir.h"

namespace korvane::agent {
namespace {

using activation::DeployCertificate;
using activation::DeployResultRequest;
using activation::PendingTask;
using namespace std::chrono;

// Together with kKeyId and the task id this is the key under which a receipt is saved and read, so
// the receipt tests must use the same values as Harness::run.
constexpr const char* kApi = "http://127.0.0.1:9/";
constexpr const char* kKeyId = "kid-1";
constexpr const char* kSecret = "secret";
constexpr const char* kDomain = "shop.example.test";
// Also a marker: the table test compares a row's message with this text to decide whether the
// claims must have stayed unasked.
constexpr const char* kNoPin =
    "task has no fixed certificate fingerprint; upgrade the server and requeue deployment";
// What the pfSense and service claims of the harness refuse a task with.
constexpr const char* kPfSenseRefusal = "refused by the pfSense claim";
constexpr const char* kServiceRefusal = "refused by the service claim";
constexpr const char* kLegacyRefused =
    "binding_invalid: task deployment requires a locally authorized Nginx, IIS or PEM binding; "
    "legacy domain/latest deployment is not supported";

// Asked from another thread: a thread may not try a mutex it may hold itself.
bool deployLockHeld() {
  // The async policy forces a new thread; a deferred call would run on the caller's thread inside
  // get(). The thread that took the lock also releases it, as a mutex demands.
  return std::async(std::launch::async, [] {
           if (!deployLock().try_lock()) return true;
           deployLock().unlock();
           return false;
         }).get();
}

// One task's world: its own working and data directory, a fixed clock, a
// test certificate, and every operation the road reaches recorded.
class Harness {
 public:
  Harness() {
    // Reset before the directory is overridden, so that the next access opens a store below this
    // harness's directory and not one left by an earlier test.
    db::ResetStoreForTesting();
    keep(db::dataDirectory.override([dir = dataDir]() -> Result<std::string> { return dir; }));
    keep(reportDeployResultFunc.override(
        [this](const activation::Credentials&, const DeployResultRequest& r) -> Status {
          // sent and lockHeldAtSend grow together here, so equal indexes describe the same report.
          sent.push_back(r);
          lockHeldAtSend.push_back(deployLockHeld());
          return {};
        }));
    // Waiting between attempts to report returns at once, which keeps the test with a failing
    // server fast.
    clock.sleep = [](platform::SteadyDuration) {};
    keep(fetchDeployCertificateFunc.override(
        [this](const activation::Credentials&, int64_t) -> Result<DeployCertificate> {
          // Reads the member at the time of the call, so a case may still replace fetched after
          // the harness is built.
          ++fetches;
          return fetched;
        }));
    keep(pfsenseOps().claimPfSenseTaskFunc.override([this](const PendingTask& t) -> TaskClaim {
      // Counted before ownership is looked at: a claim that declines the task counts as asked too.
      ++pfsenseCalls;
      if (!pfsenseOwns) return NotMine{};
      return taskOutcome(t.TaskId, "failed", "binding_invalid", kPfSenseRefusal);
    }));
    keep(serviceOps().claimServiceTaskFunc.override([this](const PendingTask& t) -> TaskClaim {
      ++serviceCalls;
      if (!serviceOwns) return NotMine{};
      return taskOutcome(t.TaskId, "failed", "binding_invalid", kServiceRefusal);
    }));
  }
  // Overrides are released newest first, because a case may stack a second one on the same
  // function and each must give way to the one below it. The store is reset while the temporary
  // directory still exists, since members are destroyed only after this body.
  ~Harness() {
    while (!overrides.empty()) overrides.pop_back();
    db::ResetStoreForTesting();
  }
  // The overrides capture this, so a copy would leave them recording into the first object.
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Each override has its own type. A shared_ptr<void> made from make_shared<O> still runs the
  // destructor of O, which lets one vector hold them all.
  template <class O>
  void keep(O o) {
    overrides.push_back(std::make_shared<O>(std::move(o)));
  }

  // The pin matches leaf, so an unchanged task passes the fingerprint check. An empty binding id
  // sends it down the road of the stored record, "b-1" down that of the binding.
  PendingTask task(std::string bindingId = {}) const {
    PendingTask t;
    t.TaskId = 41;
    t.Domain = kDomain;
    t.BindingID = std::move(bindingId);
    t.ExpectedFingerprint = fingerprint;
    return t;
  }
  void run(const PendingTask& t) { HandleDeployTask({kApi, kKeyId, kSecret}, t); }

  void addRecord() {
    db::Certificate r;
    r.Domain = kDomain;
    // Means "waiting to be issued"; a successful deployment has to replace it, which
    // RecordRoadUpdatesTheStoredRecord checks.
    r.Status = "待签发";
    r.CertPath = "/srv/shop.pem";
    r.KeyPath = "/srv/shop.key";
    r.CertSource = "mirvo";
    ASSERT_TRUE(db::AddCertificateToDBWrapper(r).has_value());
  }
  // The domain's "nginx:" section is enabled and its deployment reports seen.
  void nginxSection(Result<std::string> seen) {
    keep(nginxOps().nginxSettingsFunc.override(
        [](const std::string&) -> Result<DomainNginxSettings> {
          return DomainNginxSettings{{"/usr/sbin/nginx", "/etc/nginx/nginx.conf", "", ""}, true};
        }));
    keep(nginxOps().deployNginxFunc.override(
        [this, seen](const NginxSettings&, const db::Certificate& r) -> Result<std::string> {
          return deployed(r, seen);
        }));
  }
  // No valid: a binding without a settings check.
  void binding(std::optional<Status> valid, Result<std::string> seen) {
    // Both the settings result and the deployment result are chosen by the caller; seen is what
    // the deployment returns, either a fingerprint or an error.
    TaskNginxBinding b;
    b.ID = "b-1";
    b.Domain = kDomain;
    b.CertPath = "/etc/nginx/ssl/shop.pem";
    b.KeyPath = "/etc/nginx/ssl/shop.key";
    if (valid) b.validate = [v = *valid] { return v; };
    b.deploy = [this, seen](const db::Certificate& r, bool) { return deployed(r, seen); };
    keep(nginxOps().resolveTaskNginxBindingFunc.override(
        [b](const std::string&, const std::string& id) -> Result<std::optional<TaskNginxBinding>> {
          // An error and not an empty optional, so a task whose id got changed on the way cannot
          // pass for one with an unknown binding.
          if (id != b.ID) return fail("unexpected binding " + id);
          return b;
        }));
  }

  // Common end of both roads. It records the certificate before returning seen, so failed
  // deployments are counted as well.
  Result<std::string> deployed(const db::Certificate& r, const Result<std::string>& seen) {
    deploys.push_back(r);
    lockHeldAtDeploy = deployLockHeld();
    return seen;
  }

  // Members are initialized in the order of declaration, and several need earlier ones: dataDir
  // follows dir, clock needs now, the certificates are made under the set clock, leaf is signed by
  // ca, and fingerprint and fetched read leaf.
  std::vector<std::shared_ptr<void>> overrides;
  testing::InTempDir dir;
  testing::CapturedLog log;
  std::string dataDir = (std::filesystem::current_path() / "data").string();
  // The odd 123 ms tell the units apart: at 1700000000.123 s a millisecond field must hold
  // 1700000000123, a field in seconds 1700000000.
  platform::TimePoint now = time_point_cast<seconds>(system_clock::now()) + milliseconds(123);
  korvane::testing::FakeClock clock{now};  // set while ca is made
  korvane::testing::TestCert ca = korvane::testing::makeCA();
  korvane::testing::TestCert leaf = korvane::testing::makeLeaf({kDomain}, &ca);
  std::string fingerprint = util::certificateFingerprint(leaf.cert.get());
  Result<DeployCertificate> fetched = DeployCertificate{leaf.certPem, leaf.keyPem, ca.certPem};

  std::vector<DeployResultRequest> sent;
  std::vector<bool> lockHeldAtSend;
  std::vector<db::Certificate> deploys;
  bool lockHeldAtDeploy = false;
  int fetches = 0, pfsenseCalls = 0, serviceCalls = 0;
  bool pfsenseOwns = false, serviceOwns = false;
};

// The cast to unsigned char is needed because toupper is undefined for negative char values other
// than EOF.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One row of the table. arrange changes the harness and the task before the run. The two counts
// tell how far the task got: 0 and 0 means settled before the download, 1 and 0 refused after it,
// 1 and 1 handed to a deployment.
struct RoadCase {
  const char* name;
  std::function<void(Harness&, PendingTask&)> arrange;
  std::string status;
  std::string reason;
  std::string message;
  int fetches;
  size_t deploys;
};

const Status kValid{};
// Expected for a key in the certificate field too, where the message likewise speaks of the chain.
const std::string kKeyInChain =
    "certificate_invalid: certificate chain holds a \"PRIVATE KEY\" block; only CERTIFICATE blocks "
    "are deployed";

TEST(HandleDeployTask, EndsEachTaskInExactlyOneOutcome) {
  const std::vector<RoadCase> cases = {
      {"upper-case fingerprint, even for pfSense and service owners",
       [](Harness& h, PendingTask& t) {
         // Both owners stand ready, so getting kNoPin proves that the form of the fingerprint is
         // checked before any claim is asked.
         h.pfsenseOwns = h.serviceOwns = true;
         t.ExpectedFingerprint = upper(t.ExpectedFingerprint);
       },
       "failed", "certificate_invalid", kNoPin, 0, 0},
      {"63 characters",
       [](Harness& h, PendingTask& t) {
         h.pfsenseOwns = h.serviceOwns = true;
         t.ExpectedFingerprint.pop_back();
       },
       "failed", "certificate_invalid", kNoPin, 0, 0},
      {"non-hexadecimal character",
       [](Harness& h, PendingTask& t) {
         h.pfsenseOwns = h.serviceOwns = true;
         // Still 64 characters long, so only the check of the alphabet can refuse it.
         t.ExpectedFingerprint.back() = 'g';
       },
       "failed", "certificate_invalid", kNoPin, 0, 0},
      {"no fingerprint", [](Harness&, PendingTask& t) { t.ExpectedFingerprint.clear(); },
       "failed", "certificate_invalid", kNoPin, 0, 0},
      {"pfSense owns the task", [](Harness& h, PendingTask&) { h.pfsenseOwns = h.serviceOwns = true; },
       "failed", "binding_invalid", kPfSenseRefusal, 0, 0},
      {"service binding owns the task", [](Harness& h, PendingTask&) { h.serviceOwns = true; },
       "failed", "binding_invalid", kServiceRefusal, 0, 0},
      {"unknown domain", [](Harness&, PendingTask&) {}, "skipped", "no_local_config", "", 0, 0},
      {"store cannot be opened is a failure, not a skip",
       [](Harness& h, PendingTask&) {
         // Lies on top of the harness's own override. Nothing has opened the store at this point,
         // so the first attempt to do so fails.
         h.keep(db::dataDirectory.override([]() -> Result<std::string> { return fail("no home"); }));
       },
       "failed", "unknown", "初始化键值存储失败: 获取用户主目录失败: no home", 0, 0},
      {"binding id that names no binding",
       [](Harness&, PendingTask& t) { t.BindingID = "b-7"; }, "failed", "binding_invalid",
       "binding b-7 not found for shop.example.test", 0, 0},
      {"record without an enabled nginx section", [](Harness& h, PendingTask&) { h.addRecord(); },
       "failed", "binding_invalid", kLegacyRefused, 0, 0},
      {"nginx section that cannot be read",
       [](Harness& h, PendingTask&) {
         // Without a record the task would end as no_local_config before the Nginx section is
         // read.
         h.addRecord();
         h.keep(nginxOps().nginxSettingsFunc.override(
             [](const std::string&) -> Result<DomainNginxSettings> {
               return fail("bad nginx: section");
             }));
       },
       "failed", "nginx_config_failed", "nginx_config_failed: bad nginx: section", 0, 0},
      {"fetch failure",
       [](Harness& h, PendingTask&) {
         h.addRecord();
         h.nginxSection("x");
         h.fetched = fail("server said no");
       },
       "failed", "fetch_failed", "fetch: server said no", 1, 0},
      {"fetched certificate differs from the pinned one",
       [](Harness& h, PendingTask& t) {
         h.addRecord();
         h.nginxSection("x");
         // Well formed, so it passes the early check and the mismatch shows only after the
         // download, hence one fetch.
         t.ExpectedFingerprint = std::string(64, 'a');
       },
       "failed", "certificate_invalid",
       "certificate_invalid: downloaded certificate does not match the pinned task version", 1, 0},
      {"fetched certificate for another host",
       [](Harness& h, PendingTask& t) {
         t.BindingID = "b-1";
         h.binding(kValid, "x");
         // This certificate misses the pin as well. The expected message names the host, so the
         // host is checked before the fingerprint.
         auto other = korvane::testing::makeLeaf({"other.example.test"}, &h.ca);
         h.fetched = DeployCertificate{other.certPem, other.keyPem, ""};
       },
       "failed", "certificate_invalid",
       "certificate_invalid: x509: certificate is not valid for shop.example.test", 1, 0},
      {"private key inside the certificate",
       [](Harness& h, PendingTask& t) {
         t.BindingID = "b-1";
         h.binding(kValid, "x");
         // Leaf, key and pin all match here; the additional key block is the sole reason for the
         // refusal.
         h.fetched = DeployCertificate{h.leaf.certPem + h.leaf.keyPem, h.leaf.keyPem, ""};
       },
       "failed", "certificate_invalid", kKeyInChain, 1, 0},
      {"private key inside the chain",
       [](Harness& h, PendingTask&) {
         h.addRecord();
         h.nginxSection("x");
         h.fetched = DeployCertificate{h.leaf.certPem, h.leaf.keyPem, h.ca.certPem + h.leaf.keyPem};
       },
       "failed", "certificate_invalid", kKeyInChain, 1, 0},
      {"traditional EC key inside the chain",
       [](Harness& h, PendingTask& t) {
         t.BindingID = "b-1";
         h.binding(kValid, "x");
         // The traditional format carries the label "EC PRIVATE KEY", so refusing only "PRIVATE
         // KEY" blocks would miss it. The message quotes the label that was found.
         h.fetched = DeployCertificate{
             h.leaf.certPem, h.leaf.keyPem,
             h.ca.certPem + korvane::testing::privateKeyPem(h.leaf.key.get(),
                                                            korvane::testing::KeyFormat::Traditional)};
       },
       "failed", "certificate_invalid",
       "certificate_invalid: certificate chain holds a \"EC PRIVATE KEY\" block; only CERTIFICATE "
       "blocks are deployed",
       1, 0},
      {"record deployment failure keeps its reason",
       [](Harness& h, PendingTask&) {
         h.addRecord();
         // The reason has to be found beneath the outer "deploy" error, while the message keeps
         // each layer: deploy, reload_failed, reload, exit status 1.
         h.nginxSection(fail(Error::wrap(
             "deploy", NginxDeployError("reload_failed", ReloadError(Error("exit status 1"))))));
       },
       "failed", "reload_failed", "deploy: reload_failed: reload: exit status 1", 1, 1},
      {"binding settings invalid",
       [](Harness& h, PendingTask& t) {
         t.BindingID = "b-1";
         // No fetch is expected: the settings are checked before the certificate is downloaded.
         h.binding(fail("no nginx binary"), "x");
       },
       "failed", "nginx_config_failed", "nginx_config_failed: no nginx binary", 0, 0},
      {"binding without a settings check",
       [](Harness& h, PendingTask& t) {
         t.BindingID = "b-1";
         h.binding(std::nullopt, h.fingerprint);
       },
       "failed", "nginx_config_failed", "nginx_config_failed: binding has no settings check", 0,
       0},
      {"binding deployment failure beside a write error",
       [](Harness& h, PendingTask& t) {
         t.BindingID = "b-1";
         // A WriteError alone is reported as write_failed. Joined with an NginxDeployError, even
         // as the first of the two, it yields to the latter's reason, and the message holds both
         // on separate lines.
         h.binding(kValid, fail(Error::join({WriteError(Error("backup")),
                                             NginxDeployError("tls_verify_failed",
                                                              Error("old certificate served"))})));
       },
       "failed", "tls_verify_failed",
       "write: backup\ntls_verify_failed: old certificate served", 1, 1},
      {"binding deployment succeeds",
       [](Harness& h, PendingTask& t) {
         t.BindingID = "b-1";
         h.binding(kValid, h.fingerprint);
       },
       "success", "", "", 1, 1},
      {"record deployment succeeds",
       [](Harness& h, PendingTask&) {
         h.addRecord();
         h.nginxSection(h.fingerprint);
       },
       "success", "", "", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each row: all tasks have id 41, and a receipt left by one row would
    // otherwise answer the next.
    Harness h;
    PendingTask t = h.task();
    c.arrange(h, t);
    h.run(t);

    EXPECT_EQ(h.fetches, c.fetches);
    EXPECT_EQ(h.deploys.size(), c.deploys);
    // The flag starts as false, so this covers both sides: the lock is held during a deployment,
    // and the flag stays unset without one.
    EXPECT_EQ(h.lockHeldAtDeploy, !h.deploys.empty());
    // The first claim that owns the task ends the claiming.
    if (c.message == kPfSenseRefusal || c.message == kServiceRefusal) {
      // pfSense is asked first. If it owns the task the sum is 1 + 0, otherwise the service claim
      // is asked too and the sum is 1 + 1.
      EXPECT_EQ(h.pfsenseCalls + h.serviceCalls, h.pfsenseOwns ? 1 : 2);
    }
    // Must stop the test, since front() on an empty vector is undefined.
    ASSERT_EQ(h.sent.size(), 1u);
    // The lock has to be free by the time of the report, so a slow server does not hold up other
    // deployments.
    EXPECT_FALSE(h.lockHeldAtSend.front());
    const DeployResultRequest& r = h.sent.front();
    EXPECT_EQ(r.TaskId, 41);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.ReasonCode, c.reason);
    EXPECT_EQ(r.ErrorMessage, c.message);
    if (r.Status == "success") {
      EXPECT_EQ(r.Fingerprint, h.fingerprint);
      // Exact equality works only because the clock stands still. Failed and skipped tasks carry 0
      // and an empty fingerprint instead.
      EXPECT_EQ(r.VerifiedAt, duration_cast<milliseconds>(h.now.time_since_epoch()).count());
    } else {
      EXPECT_EQ(r.VerifiedAt, 0);
      EXPECT_EQ(r.Fingerprint, "");
    }
    if (c.message == kNoPin) {
      EXPECT_EQ(h.pfsenseCalls + h.serviceCalls, 0);
    }
  }
}

TEST(HandleDeployTask, StoredOutcomeIsAnsweredAgainWithoutTouchingAnything) {
  Harness h;
  // An owning claim and a working binding are both on offer, so any step past the receipt would
  // show up in the counters or in deploys.
  h.pfsenseOwns = true;
  h.binding(kValid, h.fingerprint);
  DeployResultRequest stored{41, "failed", "reload_failed", "reload: exit 1", "", 0};
  ASSERT_TRUE(saveDeployReceipt(kApi, kKeyId, stored).has_value());

  PendingTask t = h.task("b-1");
  // Would end as certificate_invalid if the receipt were not looked up before the fingerprint is
  // checked.
  t.ExpectedFingerprint = "NOT-A-FINGERPRINT";
  h.run(t);

  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent.front(), stored);
  EXPECT_EQ(h.fetches + h.pfsenseCalls + h.serviceCalls, 0);
  EXPECT_TRUE(h.deploys.empty());
}

TEST(HandleDeployTask, ChainIsAppendedOnlyWhenMissing) {
  struct ChainCase {
    const char* name;
    // Functions rather than strings, because the PEM texts exist only once the harness of the row
    // has been built.
    std::function<DeployCertificate(const Harness&)> fetched;
    std::function<std::string(const Harness&)> publicKey;
  };
  const std::vector<ChainCase> cases = {
      {"chain separate",
       [](const Harness& h) { return DeployCertificate{h.leaf.certPem, h.leaf.keyPem, h.ca.certPem}; },
       [](const Harness& h) { return h.leaf.certPem + "\n" + h.ca.certPem; }},
      {"chain already in the certificate, given with extra white space",
       [](const Harness& h) {
         // The same chain with other white space around it. A plain comparison would miss it and
         // append the CA a second time.
         return DeployCertificate{h.leaf.chainPem(h.ca), h.leaf.keyPem, "\n" + h.ca.certPem + "\n\n"};
       },
       [](const Harness& h) { return h.leaf.chainPem(h.ca); }},
      {"no chain",
       [](const Harness& h) { return DeployCertificate{h.leaf.certPem, h.leaf.keyPem, ""}; },
       [](const Harness& h) { return h.leaf.certPem; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.binding(kValid, h.fingerprint);
    h.fetched = c.fetched(h);
    h.run(h.task("b-1"));
    ASSERT_EQ(h.deploys.size(), 1u);
    EXPECT_EQ(h.deploys.front().PublicKey, c.publicKey(h));
    EXPECT_EQ(h.deploys.front().PrivateKey, h.leaf.keyPem);
    // No record is stored in this test, so the path can only come from the binding.
    EXPECT_EQ(h.deploys.front().CertPath, "/etc/nginx/ssl/shop.pem");
    EXPECT_EQ(h.deploys.front().CertSource, "mirvo");
  }
}

TEST(HandleDeployTask, RecordRoadUpdatesTheStoredRecord) {
  Harness h;
  h.addRecord();
  h.nginxSection(h.fingerprint);
  h.run(h.task());

  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent.front().Status, "success");
  auto stored = db::GetCertificateWrapper(kDomain);
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  const int64_t at = duration_cast<seconds>(h.now.time_since_epoch()).count();
  // Both times come from the leaf's validity, which starts an hour before the clock and ends 90
  // days, or 7776000 seconds, after it. The 123 ms are cut off.
  EXPECT_EQ(stored->CreateTime, at - 3600);
  EXPECT_EQ(stored->ExpireTime, at + 90 * 24 * 3600);
  EXPECT_EQ(stored->Status, "有效");
  EXPECT_EQ(stored->PublicKey, h.leaf.certPem + "\n" + h.ca.certPem);
  EXPECT_EQ(stored->PrivateKey, h.leaf.keyPem);
  // Paths stay as they were in the record; only the certificate data, times and status are
  // replaced.
  EXPECT_EQ(stored->CertPath, "/srv/shop.pem");
}

TEST(HandleDeployTask, StoreUpdateFailureAfterDeploymentIsWriteFailed) {
  Harness h;
  h.addRecord();
  h.nginxSection(h.fingerprint);
  // The decltype names the guard's type without making an override. The guard lives outside the
  // lambda because the directory must stay broken after the deployment returns.
  std::optional<decltype(db::dataDirectory.override({}))> storeGone;
  h.keep(nginxOps().deployNginxFunc.override([&](const NginxSettings&,
                                                 const db::Certificate&) -> Result<std::string> {
    // Both steps are needed: the reset drops the store already opened for the record, and the
    // failing directory keeps it from being opened again.
    db::ResetStoreForTesting();
    storeGone.emplace(db::dataDirectory.override([]() -> Result<std::string> { return fail("gone"); }));
    return h.fingerprint;
  }));
  h.run(h.task());
  // Set last, so it has to be undone first, before the harness releases the overrides beneath it.
  storeGone.reset();

  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent.front().Status, "failed");
  EXPECT_EQ(h.sent.front().ReasonCode, "write_failed");
  // Only the beginning is compared; the rest is the text of the store's own error.
  EXPECT_TRUE(h.sent.front().ErrorMessage.starts_with(
      "write: TLS deployed but inventory update failed: "))
      << h.sent.front().ErrorMessage;
  EXPECT_EQ(h.sent.front().VerifiedAt, 0);
}

TEST(HandleDeployTask, OutcomeIsStoredBeforeItIsSent) {
  Harness h;
  // Covers the harness's recording override, so sent is filled by hand here and lockHeldAtSend
  // stays empty.
  h.keep(reportDeployResultFunc.override(
      [&](const activation::Credentials&, const DeployResultRequest& r) -> Status {
        h.sent.push_back(r);
        return fail("server down");
      }));
  h.run(h.task());

  // One attempt and two more after failures, then the road gives up. The receipt read below
  // remains, so a later run of task 41 can answer from it.
  EXPECT_EQ(h.sent.size(), 3u);
  auto stored = readDeployReceipt(kApi, kKeyId, 41);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->ReasonCode, "no_local_config");
}

TEST(TaskFingerprint, OnlyLowerCaseSha256HexIsValid) {
  const std::string good(64, 'f');
  EXPECT_TRUE(validTaskFingerprint(good));
  // Sixteen characters with each hexadecimal digit once, plus 48 zeros, make the required 64.
  EXPECT_TRUE(validTaskFingerprint("0123456789abcdef" + std::string(48, '0')));
  // One too short, one too long, then three of the right length with a wrong character, two of
  // them only in the last place, and the empty string.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), upper(good),
                                 std::string(63, 'a') + "g", std::string(63, 'a') + " ",
                                 std::string()}) {
    EXPECT_FALSE(validTaskFingerprint(bad)) << bad;
  }
}

TEST(ValidateTaskCertificate, ChecksKeyHostAndPinnedFingerprint) {
  Harness h;
  PendingTask t = h.task();
  // The chain argument does not affect the result here; foreign blocks in a chain are refused
  // elsewhere on the road, as the table above shows.
  EXPECT_TRUE(validateTaskCertificate(t, h.leaf.certPem, h.leaf.keyPem, "not a chain").has_value());

  // Same host and same CA, so the first check can fail only on the key and the second only on the
  // fingerprint.
  auto otherKey = korvane::testing::makeLeaf({kDomain}, &h.ca);
  auto wrongKey = validateTaskCertificate(t, h.leaf.certPem, otherKey.keyPem, "");
  ASSERT_FALSE(wrongKey.has_value());
  EXPECT_NE(wrongKey.error().text().find("private key does not match public key"),
            std::string::npos);

  auto wrongPin = validateTaskCertificate(t, otherKey.certPem, otherKey.keyPem, "");
  ASSERT_FALSE(wrongPin.has_value());
  // Without the "certificate_invalid: " prefix, which the reported message has in the table above.
  EXPECT_EQ(wrongPin.error().text(), "downloaded certificate does not match the pinned task version");

  // Certificate and key fit again, which leaves the missing pin as the only cause.
  t.ExpectedFingerprint.clear();
  auto noPin = validateTaskCertificate(t, h.leaf.certPem, h.leaf.keyPem, "");
  ASSERT_FALSE(noPin.has_value());
  EXPECT_EQ(noPin.error().text(), "task has no fixed certificate fingerprint");
}

}  // namespace
}  // namespace korvane::agent
