// The agent killed at each durable point of a replacement and of a creation
// (a child process ends at that point, with the real runner and the fake
// powershell.exe keeping IIS's state on disk), then recovered: the old
// certificate is served again, or the new binding and its imported
// certificate are gone (a copy that was there before stays), and nothing is
// left locked.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "iis/fake_root.h"
#include "iis/iis_test_util.h"
#include "iis/journal.h"
#include "iis/operations.h"
#include "iis/recovery.h"
#include "iis/site_entries.h"
#include "iis/state.h"
#include "iis/transaction.h"
#include "platform/env.h"
#include "support/cert_factory.h"
#include "support/fault_env.h"
#include "support/iis/iis_model.h"
#include "support/iis/model_tls_server.h"
#include "tx/tls_check.h"

namespace korvane::iis {
namespace {

using namespace std::chrono_literals;
using korvane::testing::IisModel;
using korvane::testing::IisModelSite;
namespace fs = std::filesystem;

// Forks a child that runs a deployment under three hooks, on file-system steps, on IIS calls and
// on the TLS check, one of which ends the process at the chosen point. The parent then runs
// recovery on what the child left. Both work on the same files: the journal and its lock in the
// working directory, and the IIS model in the fake system root. The TLS server looks up the asked
// name in that model, so a check sees the certificate the saved state binds. Recovery therefore
// has to go through the disk, since nothing in the child's memory survives.
constexpr int kKilled = 9;

struct KillCase {
  const char* name;
  bool create;
  std::string before;  // killed when this action is about to run
  std::string after;   // killed when this action has run
  bool afterCheck = false;  // killed when the new certificate passed its TLS check
  bool afterLock = false;   // killed when the lock directory was made
  // Zero turns this trigger off, because the counter is incremented before it is compared and so
  // starts at 1.
  int afterJournalWrites = 0;  // killed when the journal was written this often
  bool newServed = false;   // the new certificate stays (the transaction had committed)
  bool certThere = false;   // WebHosting held the new certificate with its key before
};

// Ends the process right after a chosen file-system step.
class KillingEnv : public korvane::testing::FaultEnv {
 public:
  explicit KillingEnv(const KillCase& c) : c_(c) {}
  Status createDir(const std::string& path, uint32_t mode) override {
    auto st = FaultEnv::createDir(path, mode);
    // The directory is made first and the process ends afterwards, so the lock stays on disk.
    // _exit runs no destructors, which keeps the code under test from releasing it on the way out,
    // as with a real kill.
    if (c_.afterLock && path.ends_with(".json.lock")) ::_exit(kKilled);
    return st;
  }
  Status rename(const std::string& from, const std::string& to) override {
    auto st = FaultEnv::rename(from, to);
    // A journal write is recognised by its last step, the rename onto a .json name under
    // iis-transactions. The count comes last in the condition so that other renames don't advance
    // it. With a limit of 2, the first journal rename goes on and the second ends the process with
    // the new content already in place.
    if (to.ends_with(".json") && to.find("iis-transactions") != std::string::npos &&
        ++journalWrites_ == c_.afterJournalWrites)
      ::_exit(kKilled);
    return st;
  }

 private:
  const KillCase& c_;
  int journalWrites_ = 0;
};

// Starts from a site that serves the old certificate for shop.test and has no HTTPS binding for
// new.test, so a replacement works on the first name and a creation on the second.
class KillTest : public testing::IisTest, public ::testing::WithParamInterface<KillCase> {
 protected:
  KillTest() {
    const auto old = korvane::testing::modelCertFromDer(old_.der, 1893456000000, "Test CA");
    IisModel m = IisModel::withSites({IisModelSite{
        "Shop", 1, "Started", "/srv/shop",
        {{"http", "*:80:shop.test"}, {"https", "*:443:shop.test", 1, old.thumbprint, "My"}}, {}}});
    m.addCertificate("My", old);
    // bound() reads this list, not the site's bindings, so the old certificate has to be entered
    // here as well to be served.
    m.sni.push_back({"shop.test", 443, old.thumbprint, "My"});
    if (GetParam().certThere) m.addCertificate("WebHosting", korvane::testing::modelCertFromDer(new_.der, 0, "Test CA"));
    root_.setModel(m);
    // The server needs both key pairs, as the model may name either certificate depending on how
    // far the child got.
    tls_.addKeyPair(old_.certPem, old_.keyPem);
    tls_.addKeyPair(new_.certPem, new_.keyPem);
  }

  agent::ServiceBinding binding(bool create) const {
    agent::ServiceBinding b;
    b.Domain = create ? "new.test" : "shop.test";
    b.Mode = agent::kServiceModeIIS;
    b.VerifyAddress = tls_.address();
    b.IISSite = "Shop";
    b.IISIP = "*";
    b.IISPort = 443;
    b.ConfigPath = "IIS/Shop";
    b.IISCreate = create;
    // The two kinds of binding get their ids from different functions. The id also selects the
    // journal file, so the child and the recovery must build the binding with the same flag.
    b.ID = create ? iisBindingID("Shop", "new.test") : iisServiceBindingID("Shop", "*", 443, "shop.test");
    b.Auto = create;
    return b;
  }
  // Reads the model afresh on each call. A file that can't be parsed at that moment counts as no
  // binding, so a lookup gives an empty thumbprint instead of throwing into the server.
  std::string bound(const std::string& host) const {
    try {
      for (const auto& e : root_.model().sni)
        if (e.host == host) return e.thumbprint;
    } catch (...) {
    }
    return "";
  }
  static Status check(const std::string& address, const std::string& name, const std::string& fp) {
    return tx::verifyServedCertificate(address, name, fp, {1000ms, 300ms, 30ms});
  }

  testing::FakeSystemRoot root_;
  korvane::testing::TestCert ca_ = korvane::testing::makeCA();
  // Both leaves cover both names and come from the same CA, so a check can tell them apart by
  // fingerprint but not by host name or issuer.
  korvane::testing::TestCert old_ = korvane::testing::makeLeaf({"shop.test", "new.test"}, &ca_);
  korvane::testing::TestCert new_ = korvane::testing::makeLeaf({"shop.test", "new.test"}, &ca_);
  korvane::testing::ModelTlsServer tls_{[this](const std::string& name) { return bound(name); }};
  // Covers checks made through the replaceable function for the whole test, recovery in the parent
  // included. The deployment in the child gets its own check as an argument.
  decltype(tx::verifyServedCertificateFunc.override({})) tlsCheck_ =
      tx::verifyServedCertificateFunc.override(check);
};

// Doesn't return: it ends with kKilled at the chosen point, or with 0 if the deployment got
// through without reaching it.
void runUntilKilled(const KillCase& c, const agent::ServiceBinding& b, const std::string& chain,
                    const std::string& key) {
  // Killing before the call leaves the model unchanged. Killing after it leaves the change saved
  // while the deployment never sees the answer, so the journal can't yet say that the step
  // succeeded.
  auto calls = callIISFunc.override([&](const iisRequest& r) -> Result<iisResult> {
    if (r.Action == c.before) ::_exit(kKilled);
    auto answer = callIIS(r);
    if (r.Action == c.after) ::_exit(kKilled);
    return answer;
  });
  tx::TlsCheck verify = [&](const std::string& address, const std::string& name,
                            const std::string& fp) {
    auto st = tx::verifyServedCertificate(address, name, fp, {1000ms, 300ms, 30ms});
    // A failed check doesn't kill, so this point is reached only when the new certificate was
    // really served.
    if (st && c.afterCheck) ::_exit(kKilled);
    return st;
  };
  KillingEnv env(c);
  platform::ScopedEnv useEnv(env);
  (void)(c.create ? deployIISCreateWith(chain, key, verify, b) : deployIISWith(chain, key, verify, b));
  ::_exit(0);
}

TEST_P(KillTest, RecoveryLeavesAConsistentState) {
  const auto& c = GetParam();
  const auto b = binding(c.create);
  ::testing::FLAGS_gtest_death_test_style = "fast";
  // Exit code 0 would fail here, which catches a row whose point is never reached. The child is
  // forked from the running test and so inherits its directory, keys and server address, and the
  // parent can inspect the same files afterwards.
  EXPECT_EXIT(runUntilKilled(c, b, new_.chainPem(ca_), new_.keyPem), ::testing::ExitedWithCode(kKilled), "");
  const std::string lock = iisJournalPath(b.ID) + ".lock";
  // Shows that the child died inside the transaction; without a leftover lock the later check for
  // its removal would prove nothing.
  ASSERT_TRUE(fs::exists(lock));

  auto st = [&]() -> Status {
    if (c.create) {
      recoverAutoIISJournals({});
      return {};
    }
    auto done = recoverIISService(b);
    if (!done) return fail(done.error());
    return {};
  }();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(fs::exists(lock)) << logText();
  auto j = readIISJournal(iisJournalPath(b.ID));
  // The lock is taken before the first journal write, so a kill right after it leaves no journal
  // to mark as recovered.
  if (c.afterLock) {
    EXPECT_FALSE(j) << "nothing was journalled";
  } else {
    ASSERT_TRUE(j) << j.error().text();
    EXPECT_EQ(j->State, kJournalRecovered);
  }
  const auto model = root_.model();
  if (c.create) {
    EXPECT_EQ(bound("new.test"), "");
    // The two bindings are the HTTP and HTTPS ones for shop.test that the fixture started with.
    EXPECT_EQ(model.sites[0].bindings.size(), 2u);
    const size_t kept = c.certThere ? 1 : 0;
    EXPECT_EQ(model.stores.contains("WebHosting") ? model.stores.at("WebHosting").size() : 0, kept)
        << "imported certificate left behind, or one that was there before removed";
    auto state = readIISState();
    EXPECT_TRUE(!state || !state->Owned.contains(b.ID));
  } else {
    // Only the thumbprint is compared, so the date and issuer passed for the model certificate
    // don't matter.
    const auto& served = c.newServed ? new_ : old_;
    EXPECT_EQ(bound("shop.test"), korvane::testing::modelCertFromDer(served.der, 0, "").thumbprint);
  }
}

// The trailing values follow the field order of KillCase. ReplaceAfterCommit reads as no check
// trigger, no lock trigger, second journal write, new certificate kept. A creation killed at its
// second journal write is still rolled back, so newServed stays false there.
INSTANTIATE_TEST_SUITE_P(Points, KillTest,
                         ::testing::Values(KillCase{"ReplaceAfterLock", false, "", "", false, true},
                                           KillCase{"ReplaceAfterPrepared", false, "", "", false, false, 1},
                                           KillCase{"ReplaceBeforeDeploy", false, "deploy", ""},
                                           KillCase{"ReplaceAfterDeploy", false, "", "deploy"},
                                           KillCase{"ReplaceAfterCheck", false, "", "", true},
                                           KillCase{"ReplaceAfterCommit", false, "", "", false, false, 2, true},
                                           KillCase{"CreateAfterLock", true, "", "", false, true},
                                           KillCase{"CreateBeforeCreate", true, "create", ""},
                                           KillCase{"CreateAfterCreate", true, "", "create"},
                                           KillCase{"CreateAfterCreateOfACertificateThere", true, "", "create", false,
                                                    false, 0, false, true},
                                           KillCase{"CreateAfterCreatedWritten", true, "", "", false, false, 2},
                                           KillCase{"CreateAfterCheck", true, "", "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::iis
