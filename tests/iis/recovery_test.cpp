// Recovery of interrupted IIS transactions: each unfinished state found on
// disk with IIS as that state leaves it, a live owner, a foreign journal,
// and the start-up pass over automatic transactions.
#include "iis/recovery.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "iis/install.h"
#include "iis/journal.h"
#include "iis/state.h"
#include "iis/transaction.h"
#include "iis/tx_fixture.h"
#include "platform/hook.h"
#include "platform/process.h"
#include "support/fake_processes.h"

namespace korvane::iis {
namespace {

using ::testing::ElementsAre;
using testing::IisModel;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

class RecoveryTest : public testing::IisTxTest {
 protected:
  // What a transaction had written when it stopped.
  // A creation's journal says whether the certificate was there before.
  iisJournal leftBehind(bool create, const std::string& state, std::optional<bool> certPresent = false) {
    iisJournal j;
    j.Binding = binding(create);
    j.PID = ::getpid();
    if (!create) j.Old = {oldModel().thumbprint, oldModel().fingerprint, "My", false};
    j.NewThumbprint = create ? newThumbprint() : lower(newThumbprint());
    j.NewFingerprint = newFingerprint();
    j.Created = create;
    j.ImportedCert = create && state != kJournalPrepared;
    j.State = state;
    j.CreatedAt = platform::now();
    if (create) j.CertPresent = certPresent;
    fs::create_directories(iisJournalPath(j.Binding.ID) + ".lock");
    EXPECT_TRUE(writeIISJournal(iisJournalPath(j.Binding.ID), j));
    return j;
  }
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // IIS as "deploy" leaves it.
  void newBoundOnShop() {
    changeModel([&](IisModel& m) {
      m.addCertificate("My", korvane::testing::modelCertFromDer(new_.der, 0, "Test CA"));
      for (auto& b : m.sites[0].bindings)
        if (b.protocol == "https") b.hash = newThumbprint();
      m.sni[0].thumbprint = newThumbprint();
    });
  }
  // IIS as "create" leaves it.
  void createdNewTest() {
    changeModel([&](IisModel& m) {
      m.addCertificate("WebHosting", korvane::testing::modelCertFromDer(new_.der, 0, "Test CA"));
      m.sites[0].bindings.push_back({"https", "*:443:new.test", 1, newThumbprint(), "WebHosting"});
      m.sni.push_back({"new.test", 443, newThumbprint(), "WebHosting"});
    });
  }
  Result<agent::Recovered> recover(bool create) {
    return recoverIISJournalWith(verifier(), binding(create).ID, binding(create));
  }
  std::string state(bool create) {
    auto j = readIISJournal(iisJournalPath(binding(create).ID));
    return j ? j->State : j.error().text();
  }
  bool locked(bool create) { return fs::exists(iisJournalPath(binding(create).ID) + ".lock"); }
};

struct RecoveryCase {
  const char* name;
  bool create;
  const char* state;
  bool iisChanged;  // the IIS call of the transaction had run
  std::vector<std::string> actions;
};

class RecoveryTableTest : public RecoveryTest, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(RecoveryTableTest, EndsRecoveredWithTheOldStateServed) {
  const auto& c = GetParam();
  leftBehind(c.create, c.state);
  if (c.iisChanged) c.create ? createdNewTest() : newBoundOnShop();
  if (c.create && c.iisChanged) ASSERT_TRUE(rememberOwnedIISBinding(*readIISJournal(iisJournalPath(binding(true).ID))));
  auto st = recover(c.create);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(state(c.create), kJournalRecovered);
  EXPECT_FALSE(locked(c.create));
  EXPECT_EQ(actions(), c.actions);
  if (c.create) {
    EXPECT_EQ(bound("new.test"), "");
    EXPECT_FALSE(model().stores["WebHosting"].contains(newThumbprint())) << "imported certificate left behind";
    EXPECT_FALSE(readIISState()->Owned.contains(binding(true).ID));
  } else {
    EXPECT_EQ(bound("shop.test"), oldModel().thumbprint);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecoveryTableTest,
    ::testing::Values(RecoveryCase{"PreparedBeforeDeploy", false, kJournalPrepared, false, {"inspect"}},
                      RecoveryCase{"PreparedAfterDeploy", false, kJournalPrepared, true, {"inspect", "rollback"}},
                      RecoveryCase{"RollbackFailed", false, kJournalRollbackFailed, true, {"inspect", "rollback"}},
                      RecoveryCase{"CreatedBinding", true, kJournalCreated, true, {"remove"}},
                      RecoveryCase{"CutOffWhileCreating", true, kJournalPrepared, true, {"remove"}},
                      RecoveryCase{"CreateNeverRan", true, kJournalPrepared, false, {"remove"}},
                      RecoveryCase{"CreationRollbackFailed", true, kJournalRollbackFailed, true, {"remove"}}),
    [](const auto& p) { return std::string(p.param.name); });

// A "deploy" whose commit failed after HTTP.sys dropped the old entry left
// the binding without any certificate.
TEST_F(RecoveryTest, ABindingLeftWithoutACertificateGetsTheOldOneBack) {
  leftBehind(false, kJournalRollbackFailed);
  changeModel([](IisModel& m) {
    for (auto& b : m.sites[0].bindings)
      if (b.protocol == "https") b.hash = b.store = "";
    m.sni.clear();
  });
  auto st = recover(false);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_THAT(actions(), ElementsAre("inspect", "rollback"));
  EXPECT_EQ(requests_[1].Store, "My");
  EXPECT_EQ(bound("shop.test"), oldModel().thumbprint);
  EXPECT_EQ(state(false), kJournalRecovered);
  EXPECT_FALSE(locked(false));
}

struct RemovedKeyCase {
  const char* name;
  std::function<void(korvane::testing::IisModelCert&)> key;
  std::string failure;  // empty: the certificate goes with its key
};

class RecoveryRemovedKeyTest : public RecoveryTest, public ::testing::WithParamInterface<RemovedKeyCase> {};

// The imported certificate goes only once its key can no longer be
// acquired: a key that CryptoAPI holds is deleted through CryptoAPI (CNG
// opens it but leaves it), a CNG key through CNG, a key set that does not
// exist is gone already. A key that is there but cannot be opened, or that
// outlives its deletion, fails the undo and keeps the certificate for the
// next attempt.
TEST_P(RecoveryRemovedKeyTest, TheCertificateGoesOnlyWithItsKey) {
  const auto& c = GetParam();
  leftBehind(true, kJournalCreated);
  createdNewTest();
  changeModel([&](IisModel& m) { c.key(m.stores["WebHosting"].at(newThumbprint())); });
  auto st = recover(true);
  EXPECT_THAT(actions(), ElementsAre("remove"));
  EXPECT_EQ(bound("new.test"), "");
  EXPECT_THAT(model().keysLeft, ::testing::IsEmpty()) << "a key left on disk without its certificate";
  if (c.failure.empty()) {
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_FALSE(model().stores["WebHosting"].contains(newThumbprint()));
    EXPECT_EQ(state(true), kJournalRecovered);
    EXPECT_FALSE(locked(true));
  } else {
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), HasSubstr(c.failure));
    EXPECT_TRUE(model().stores["WebHosting"].contains(newThumbprint()));
    EXPECT_EQ(state(true), kJournalCreated);
    EXPECT_TRUE(locked(true));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecoveryRemovedKeyTest,
    ::testing::Values(RemovedKeyCase{"CryptoApiKey", [](auto&) {}, ""},
                      RemovedKeyCase{"CngKey", [](auto& k) { k.cngKey = true; }, ""},
                      RemovedKeyCase{"KeySetGone", [](auto& k) { k.keyGone = true; }, ""},
                      RemovedKeyCase{"KeyThatCannotBeOpened", [](auto& k) { k.keyLocked = true; },
                                     korvane::testing::kModelKeyLocked},
                      RemovedKeyCase{"KeyThatOutlivesItsDeletion", [](auto& k) { k.keyUndeletable = true; },
                                     korvane::testing::kModelKeyStillThere}),
    [](const auto& p) { return std::string(p.param.name); });

struct CutOffCreateCase {
  const char* name;
  std::optional<bool> certPresent;  // what the journal recorded before "create"
  bool removed;                     // the undo deletes the certificate
};

class RecoveryCutOffCreateTest : public RecoveryTest, public ::testing::WithParamInterface<CutOffCreateCase> {};

// A creation cut off while "create" ran: the certificate in WebHosting is
// this run's import only when the journal says it was not there before. A
// copy that was there with its key (the run skipped importing it), or a
// journal from before this was recorded, keeps it.
TEST_P(RecoveryCutOffCreateTest, TheCertificateGoesOnlyWhenThisRunImportedIt) {
  const auto& c = GetParam();
  leftBehind(true, kJournalPrepared, c.certPresent);
  createdNewTest();
  auto st = recover(true);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_THAT(actions(), ElementsAre("remove"));
  EXPECT_EQ(requests_[0].RemoveCertificate, c.removed);
  EXPECT_EQ(bound("new.test"), "");
  EXPECT_EQ(model().stores["WebHosting"].contains(newThumbprint()), !c.removed);
  EXPECT_EQ(state(true), kJournalRecovered);
  EXPECT_FALSE(locked(true));
}

INSTANTIATE_TEST_SUITE_P(Table, RecoveryCutOffCreateTest,
                         ::testing::Values(CutOffCreateCase{"CertificateWasNotThere", false, true},
                                           CutOffCreateCase{"CertificateWasThere", true, false},
                                           CutOffCreateCase{"JournalWithoutTheRecord", std::nullopt, false}),
                         [](const auto& p) { return std::string(p.param.name); });

struct ForeignBindingCase {
  const char* name;
  int64_t sslFlags;
  std::string hash;
};

class RecoveryForeignBindingTest : public RecoveryTest, public ::testing::WithParamInterface<ForeignBindingCase> {};

// A creation cut off after its import; since then an administrator added an
// https binding for that host that "create" would never make. The undo
// leaves it and still removes the certificate.
TEST_P(RecoveryForeignBindingTest, TheUndoLeavesIt) {
  const auto& c = GetParam();
  leftBehind(true, kJournalPrepared);
  changeModel([&](IisModel& m) {
    m.addCertificate("WebHosting", korvane::testing::modelCertFromDer(new_.der, 0, "Test CA"));
    m.sites[0].bindings.push_back({"https", "*:443:new.test", c.sslFlags, c.hash, c.hash.empty() ? "" : "My"});
  });
  auto st = recover(true);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_THAT(actions(), ElementsAre("remove"));
  const auto bindings = model().sites[0].bindings;
  ASSERT_EQ(bindings.size(), 3u);
  EXPECT_EQ(bindings.back().info, "*:443:new.test");
  EXPECT_EQ(bindings.back().sslFlags, c.sslFlags);
  EXPECT_FALSE(model().stores["WebHosting"].contains(newThumbprint()));
  EXPECT_EQ(state(true), kJournalRecovered);
  EXPECT_FALSE(locked(true));
}

INSTANTIATE_TEST_SUITE_P(Table, RecoveryForeignBindingTest,
                         ::testing::Values(ForeignBindingCase{"CentralCertificateStoreWithSni", 3, ""},
                                           ForeignBindingCase{"CentralCertificateStore", 2, ""},
                                           ForeignBindingCase{"WithoutSni", 0, std::string(40, 'C')}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(RecoveryTest, CommittedOnlyChecksTheServedCertificate) {
  leftBehind(false, kJournalCommitted);
  newBoundOnShop();
  ASSERT_TRUE(recover(false));
  EXPECT_TRUE(actions().empty());
  EXPECT_EQ(bound("shop.test"), newThumbprint());
  EXPECT_EQ(state(false), kJournalRecovered);
  EXPECT_FALSE(locked(false));
}

TEST_F(RecoveryTest, FailureKeepsTheLock) {
  leftBehind(false, kJournalCommitted);  // but the old certificate is still served
  auto st = recover(false);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("local TLS verification timed out"));
  EXPECT_EQ(state(false), kJournalCommitted);
  EXPECT_TRUE(locked(false));
}

TEST_F(RecoveryTest, LiveOwnerRefusesAndNothingChanges) {
  auto j = leftBehind(false, kJournalPrepared);
  j.PID = 4242;
  ASSERT_TRUE(writeIISJournal(iisJournalPath(j.Binding.ID), j));
  newBoundOnShop();
  korvane::testing::FakeProcesses procs;
  procs.states[4242] = platform::ProcessState::Running;
  procs.starts[4242] = j.CreatedAt - std::chrono::minutes(1);
  {
    platform::ScopedProcessApi use(procs);
    auto st = recover(false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "stop Agent PID 4242 before recovering IIS");
    EXPECT_TRUE(actions().empty());
    EXPECT_TRUE(locked(false));
  }
  // The same id taken by a process that started later is not the writer.
  procs.starts[4242] = j.CreatedAt + std::chrono::minutes(1);
  platform::ScopedProcessApi use(procs);
  EXPECT_TRUE(recover(false));
  EXPECT_EQ(bound("shop.test"), oldModel().thumbprint);
}

TEST_F(RecoveryTest, JournalOfAnotherBindingIsRefused) {
  leftBehind(false, kJournalPrepared);
  auto other = binding();
  other.Domain = "other.test";
  auto st = recoverIISJournalWith(verifier(), other.ID, other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kForeignJournal);
  EXPECT_TRUE(locked(false));
}

// A lock removed is said to be removed, never "nothing": without journal,
// or left by a journal recovered before.
TEST_F(RecoveryTest, ALockRemovedIsReportedWithItsPath) {
  const std::string lock = iisJournalPath(binding().ID) + ".lock";
  fs::create_directories(lock);
  auto done = recover(false);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->kind, agent::Recovered::Kind::LockRemoved);
  EXPECT_EQ(done->lock, lock);
  EXPECT_FALSE(locked(false));

  leftBehind(false, kJournalRecovered);
  auto stale = recover(false);
  ASSERT_TRUE(stale) << stale.error().text();
  EXPECT_EQ(stale->kind, agent::Recovered::Kind::StaleLockRemoved);
  EXPECT_EQ(stale->lock, lock);
  EXPECT_FALSE(locked(false));
  EXPECT_TRUE(actions().empty());
}

// Neither journal nor lock, or a journal recovered before: nothing is done
// and nothing is claimed.
TEST_F(RecoveryTest, NothingLeftBehindIsNothingToRecover) {
  auto none = recover(false);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->kind, agent::Recovered::Kind::Nothing);
  leftBehind(false, kJournalCommitted);
  newBoundOnShop();
  auto first = recover(false);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->kind, agent::Recovered::Kind::Finished);
  EXPECT_TRUE(first->tlsVerified);
  auto again = recover(false);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->kind, agent::Recovered::Kind::Nothing);
  EXPECT_EQ(state(false), kJournalRecovered);
}

TEST_F(RecoveryTest, StartUpRecoversAutomaticJournalsOnly) {
  leftBehind(true, kJournalCreated);
  createdNewTest();
  leftBehind(false, kJournalPrepared);  // registered: its caller recovers it
  newBoundOnShop();
  fs::create_directories(iisTransactionsDir() + "/bad id!.json.lock");
  agent::ServiceBindingTable registered{{binding().ID, binding()}};
  recoverAutoIISJournals(registered);
  EXPECT_THAT(actions(), ElementsAre("remove"));
  EXPECT_FALSE(locked(true));
  EXPECT_EQ(state(true), kJournalRecovered);
  EXPECT_TRUE(locked(false));
  EXPECT_TRUE(fs::exists(iisTransactionsDir() + "/bad id!.json.lock"));
}

TEST_F(RecoveryTest, StartUpLogsWhatNeedsAttention) {
  leftBehind(true, kJournalCreated);
  createdNewTest();
  failAction("remove", "The https binding now uses another certificate; refusing to remove it.");
  recoverAutoIISJournals({});
  EXPECT_THAT(logText(), HasSubstr("[iis] recovery of " + binding(true).ID + " requires attention: "));
  EXPECT_TRUE(locked(true));
}

// The engine's road: a registered IIS binding whose lock exists is recovered
// at start (after the automatic ones) and by RecoverService, which the
// service-recover command calls.
TEST_F(RecoveryTest, EngineRecoversRegisteredAndAutomaticBindingsThroughTheOperationSet) {
  platform::ScopedInstall installed(installIISOperations);
  ASSERT_TRUE(agent::saveServiceBinding(binding()));
  leftBehind(false, kJournalPrepared);
  newBoundOnShop();
  leftBehind(true, kJournalCreated);
  createdNewTest();
  agent::recoverServiceInstances();
  EXPECT_THAT(actions(), ElementsAre("remove", "inspect", "rollback"));
  EXPECT_FALSE(locked(false));
  EXPECT_FALSE(locked(true));
  EXPECT_EQ(bound("shop.test"), oldModel().thumbprint);
  EXPECT_EQ(bound("new.test"), "");

  leftBehind(false, kJournalCommitted);
  newBoundOnShop();
  EXPECT_EQ(agent::RecoverService("other.test", binding().ID).error().text(), "binding not found");
  auto st = agent::RecoverService("shop.test", binding().ID);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(locked(false));
}

}  // namespace
}  // namespace korvane::iis
