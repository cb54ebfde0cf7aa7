// The two IIS transactions against the IIS model and a real TLS listener
// that serves what the model has bound: the happy paths, then each failure
// with its final journal state, lock, message and what is left in IIS.
#include "iis/transaction.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "iis/journal.h"
#include "iis/os_gate.h"
#include "iis/state.h"
#include "iis/tx_fixture.h"

namespace korvane::iis {
namespace {

using ::testing::ElementsAre;
using testing::IisModel;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Runs both transactions on the fixture's chain, key and verifier. The plain binding is the
// existing one of shop.test, the one made with true is the new one of new.test; journal and lock
// are found through the binding's ID, so a check must use the same binding as the run.
class TransactionTest : public testing::IisTxTest {
 protected:
  Result<std::string> replace() { return deployIISWith(chain(), new_.keyPem, verifier(), binding()); }
  Result<std::string> create() { return deployIISCreateWith(chain(), new_.keyPem, verifier(), binding(true)); }
  // An unreadable journal fails the test and gives an empty one, so the checks after it still run
  // and report.
  iisJournal journal(const agent::ServiceBinding& b) {
    auto j = readIISJournal(iisJournalPath(b.ID));
    EXPECT_TRUE(j) << j.error().text();
    return j ? *j : iisJournal{};
  }
  // The lock is a directory beside the journal, named after it with ".lock" added.
  bool locked(const agent::ServiceBinding& b) { return fs::exists(iisJournalPath(b.ID) + ".lock"); }
  bool hasWebHosting(const std::string& thumb) {
    // A local value, because the index operator on the map adds a store that is missing; that then
    // happens to this value alone.
    auto m = model();
    return m.stores["WebHosting"].contains(thumb);
  }
};

// The happy path of a replacement: inspect reads what is bound, deploy swaps it, and the TLS check
// yields the served fingerprint, which is the result. The journal stays as the record, while the
// lock and the key file go.
TEST_F(TransactionTest, ReplacementInspectsThenDeploysAndCommits) {
  auto served = replace();
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_EQ(*served, newFingerprint());
  EXPECT_THAT(actions(), ElementsAre("inspect", "deploy"));
  const iisRequest& deploy = requests_[1];
  // The request names the certificate that was bound before, so the script is told which one it
  // replaces.
  EXPECT_EQ(deploy.ExpectedThumbprint, oldModel().thumbprint);
  // The deploy request carries the thumbprint in lower case, while the model keeps capitals. The
  // creation test below expects it unchanged.
  std::string lower = newThumbprint();
  // tolower is undefined for negative values, hence the cast through unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(deploy.Thumbprint, lower);
  EXPECT_TRUE(fs::path(deploy.PFXPath).is_absolute());
  // The key file lies inside the lock directory, tied to the life of this one run.
  EXPECT_THAT(deploy.PFXPath, HasSubstr(binding().ID + ".json.lock/certificate.pfx"));
  EXPECT_EQ(deploy.Password.size(), 43u);
  EXPECT_EQ(bound("shop.test"), newThumbprint());

  auto j = journal(binding());
  EXPECT_EQ(j.State, kJournalCommitted);
  // The journal keeps the old certificate after the commit, so what was replaced stays on record.
  EXPECT_EQ(j.Old.Thumbprint, oldModel().thumbprint);
  EXPECT_EQ(j.Old.Fingerprint, oldModel().fingerprint);
  EXPECT_EQ(j.NewFingerprint, newFingerprint());
  EXPECT_FALSE(j.Created);
  EXPECT_FALSE(locked(binding()));
  EXPECT_FALSE(fs::exists(deploy.PFXPath));
  std::ifstream text(iisJournalPath(binding().ID));
  // The journal outlives the run, so the password of the key file must not get into it.
  EXPECT_THAT(std::string(std::istreambuf_iterator<char>(text), {}), ::testing::Not(HasSubstr(deploy.Password)));
  // Masked to the permission bits, this is 0600: read and write for the owner and nothing for
  // anyone else.
  EXPECT_EQ(fs::status(iisJournalPath(binding().ID)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A creation has no old certificate to inspect, so it probes first and then creates. Besides the
// journal it writes an ownership record, keyed by the binding's ID.
TEST_F(TransactionTest, CreationImportsBindsRecordsOwnershipAndCommits) {
  auto served = create();
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_EQ(*served, newFingerprint());
  EXPECT_THAT(actions(), ElementsAre("probe", "create"));
  EXPECT_EQ(requests_[0].Thumbprint, newThumbprint());
  EXPECT_EQ(requests_[1].Thumbprint, newThumbprint());
  EXPECT_EQ(bound("new.test"), newThumbprint());
  auto j = journal(binding(true));
  EXPECT_EQ(j.State, kJournalCommitted);
  EXPECT_TRUE(j.Created);
  // The probe found no such certificate and this run brought it in. The undo depends on that pair:
  // it decides whether the certificate may be removed with the binding.
  EXPECT_TRUE(j.ImportedCert);
  EXPECT_EQ(j.CertPresent, false);
  // Nothing was bound before, so there is nothing to go back to; undoing a creation means removing
  // the binding.
  EXPECT_TRUE(j.Old.Thumbprint.empty());
  EXPECT_FALSE(locked(binding(true)));
  auto state = readIISState();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->Owned.contains(binding(true).ID));
  const auto& owned = state->Owned.at(binding(true).ID);
  EXPECT_EQ(owned.Thumbprint, newThumbprint());
  EXPECT_EQ(owned.Store, "WebHosting");
  EXPECT_TRUE(owned.ImportedCert);
}

struct WindowsCase {
  const char* name;
  platform::WindowsVersion version;
};

// Sets the same Windows build in the model and in the gate, so the file format chosen by the agent
// meets the system that has to import it.
class TransactionWindowsTest : public TransactionTest, public ::testing::WithParamInterface<WindowsCase> {
 protected:
  TransactionWindowsTest() {
    changeModel([&](IisModel& m) { m.windowsBuild = GetParam().version.build; });
  }
  // Held as a member so that the override lasts for the whole test. The call inside decltype is
  // not evaluated; it just names the type. The version is captured by value.
  decltype(iisImportsAesPFXFunc.override({})) gate_ =
      iisImportsAesPFXFunc.override([v = GetParam().version] { return importsAesPFX(v); });
};

// The file that the gate picks imports on each system; the chain's CA
// certificate goes to the intermediate store beside the leaf.
TEST_P(TransactionWindowsTest, BothTransactionsImportTheFile) {
  // Both run in one test, so the creation also has to work on the stores that the replacement has
  // already changed.
  auto replaced = replace();
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(bound("shop.test"), newThumbprint());
  auto created = create();
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(bound("new.test"), newThumbprint());
  auto m = model();
  // The CA certificate is looked up by the thumbprint computed from its DER bytes; the next check
  // makes sure that the leaf did not land in this store too.
  EXPECT_TRUE(m.stores["CA"].contains(korvane::testing::modelCertFromDer(ca_.der, 0, "").thumbprint));
  EXPECT_FALSE(m.stores["CA"].contains(newThumbprint()));
}

INSTANTIATE_TEST_SUITE_P(Systems, TransactionWindowsTest,
                         ::testing::Values(WindowsCase{"Server2012R2", {6, 3, 9600}},
                                           WindowsCase{"Server2016", {10, 0, 14393}},
                                           WindowsCase{"Server2019", {10, 0, 17763}}),
                         [](const auto& p) { return std::string(p.param.name); });

// The gate is forced to say yes on a build whose import cannot read such a file. The deploy fails
// at the import, before the binding changes.
TEST_F(TransactionTest, AnAesFileOnServer2016IsRefusedAndTheOldBindingStays) {
  changeModel([](IisModel& m) { m.windowsBuild = 14393; });
  auto gate = iisImportsAesPFXFunc.override([] { return true; });
  auto r = replace();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("The specified network password is not correct."));
  EXPECT_EQ(bound("shop.test"), oldModel().thumbprint);
}

// The port is checked before the script is asked for anything, so even the probe is missing from
// the actions.
TEST_F(TransactionTest, CreationOnlyOnAllAddressesAndPort443) {
  auto b = binding(true);
  b.IISPort = 8443;
  auto r = deployIISCreateWith(chain(), new_.keyPem, verifier(), b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kOnlyStarPort443);
  EXPECT_TRUE(actions().empty());
}

// One row: what to break beforehand, then what must be left behind. The list of actions tells how
// far the run got and which undo it chose.
struct FailureCase {
  const char* name;
  bool create;
  // Runs before the transaction and may also plant a hook that fires in the middle of it.
  std::function<void(testing::IisTxTest&)> arrange;
  const char* state;
  bool lockKept;
  std::string message;                 // the result starts with it
  std::vector<std::string> actions;
  std::string boundAfter;              // "old", "new" or "" (nothing bound)
  // Compared for creations only, since a replacement does not use this store.
  bool newCertLeftInWebHosting = false;
  bool removeCertificate = true;       // what a "remove" asks
};

class TransactionFailureTest : public TransactionTest, public ::testing::WithParamInterface<FailureCase> {};

// Serves nothing for the new certificate, so its TLS check fails.
void unknownNewKey(testing::IisTxTest& t) { t.tls_.forget(t.new_.certPem); }

// In a replacement, the inspect after the deploy belongs to the undo. If it finds the old
// certificate still bound, no rollback follows ("DeployError"); if it finds the new one, a
// rollback does ("TlsMismatch"); if it finds a third one, the undo stops and keeps the lock
// ("BindingChangedByHand"). In a creation the undo is a remove, left out when the script reports a
// failure before any change.
std::vector<FailureCase> failureCases() {
  return {
      {"DeployError", false, [](auto& t) { t.failAction("deploy", "Imported PFX did not contain the expected leaf and private key."); },
       kJournalRolledBack, false, "IIS deployment failed; previous binding restored: ", {"inspect", "deploy", "inspect"}, "old"},
      {"TlsMismatch", false, unknownNewKey, kJournalRolledBack, false,
       "IIS deployment failed; previous binding restored: local TLS verification timed out",
       {"inspect", "deploy", "inspect", "rollback"}, "old"},
      {"RollbackError", false,
       [](auto& t) {
         // The failed TLS check is what starts the undo; the rollback then fails as well. The new
         // certificate stays bound, and the kept lock holds off further runs.
         unknownNewKey(t);
         t.failAction("rollback", "Rollback certificate is no longer available.");
       },
       kJournalRollbackFailed, true, "IIS deployment failed (local TLS verification timed out",
       {"inspect", "deploy", "inspect", "rollback"}, "new"},
      {"BindingChangedByHand", false,
       [](auto& t) {
         unknownNewKey(t);
         // The change has to come after the deploy and before the undo looks, which is why it
         // hangs on the first TLS check.
         t.onFirstCheck = [&t] {
           t.changeModel([](IisModel& m) {
             m.addCertificate("My", {std::string(40, 'C'), std::string(64, 'c'), 0, "x", true});
             for (auto& b : m.sites[0].bindings)
               if (b.protocol == "https") b.hash = std::string(40, 'C');
             // The HTTP.sys entry changes along with the IIS binding, so both name the same
             // foreign certificate.
             m.sni[0].thumbprint = std::string(40, 'C');
           });
         };
       },
       kJournalRollbackFailed, true, "IIS deployment failed (local TLS verification timed out",
       {"inspect", "deploy", "inspect"}, "other"},
      // The deploy never reached the binding and the restore's inspect fails
      // (a time limit): the rollback finds the old certificate bound, which
      // is nothing to undo.
      {"InspectFailsAfterTheDeployFailed", false,
       [](auto& t) {
         t.failAction("deploy", "killed after the time limit of 30s");
         t.failAction("inspect", "killed after the time limit of 30s");
         // Lets the opening inspect through and fails the next one. Without this the run would
         // already end before the deploy.
         t.changeModel([](IisModel& m) { m.passesBeforeFailure["inspect"] = 1; });
       },
       kJournalRolledBack, false, "IIS deployment failed; previous binding restored: ",
       {"inspect", "deploy", "inspect", "rollback"}, "old"},
      {"DeployCommitLeavesNoCertificate", false,
       [](auto& t) {
         // The commit fails with the binding already touched, so unlike "DeployError" the undo
         // cannot stop at its inspect and needs a rollback.
         t.changeModel([](IisModel& m) { m.deployCommitFailure = "Exception calling \"CommitChanges\""; });
       },
       kJournalRolledBack, false, "IIS deployment failed; previous binding restored: ",
       {"inspect", "deploy", "inspect", "rollback"}, "old"},
      {"CreateRefusedBindingExists", true,
       [](auto& t) { t.changeModel([](IisModel& m) { m.sites[0].bindings.push_back({"https", "*:443:new.test", 1, std::string(40, 'B'), "My"}); }); },
       kJournalRolledBack, false, "IIS deployment failed; the new https binding was removed: ", {"probe", "create"}, "", false},
      {"CreateFailsBeforeAnyChange", true,
       [](auto& t) {
         // The script reports that it changed nothing, so no remove follows and the lock is still
         // released.
         t.changeModel([](IisModel& m) { m.createFailsBeforeChange = "Failed to enumerate SSL bindings, error code 234."; });
       },
       kJournalRolledBack, false,
       "IIS deployment failed; the new https binding was removed: IIS local operation failed: Failed to enumerate SSL "
       "bindings, error code 234.",
       {"probe", "create"}, "", false},
      {"CreateFailsAfterImportOfACertificateAlreadyThere", true,
       [](auto& t) {
         t.changeModel([&t](IisModel& m) {
           // The certificate is in the store before the run. The undo therefore asks to remove the
           // binding without the certificate, which must still be there afterwards.
           m.addCertificate("WebHosting", korvane::testing::modelCertFromDer(t.new_.der, 0, "Test CA"));
           m.createFailsAfterImport = "Exception calling \"CommitChanges\"";
         });
       },
       kJournalRolledBack, false,
       "IIS deployment failed; the new https binding was removed: IIS local operation failed: Exception calling",
       {"probe", "create", "remove"}, "", true, false},
      // The store held the certificate with its key gone: this run imported
      // it again and says so, so that the undo removes it.
      {"CreateFailsAfterReimportOfACertificateWhoseKeyIsGone", true,
       [](auto& t) {
         t.changeModel([&t](IisModel& m) {
           auto gone = korvane::testing::modelCertFromDer(t.new_.der, 0, "Test CA");
           // An entry whose key is gone does not count as present. The import is this run's, so
           // the remove takes the certificate too and the store ends up without it.
           gone.keyGone = true;
           m.addCertificate("WebHosting", gone);
           m.createFailsAfterImport = "Exception calling \"CommitChanges\"";
         });
       },
       kJournalRolledBack, false,
       "IIS deployment failed; the new https binding was removed: IIS local operation failed: Exception calling",
       {"probe", "create", "remove"}, "", false, true},
      // An HTTP.sys entry that cannot be read may use the certificate.
      {"CreateFailsAfterImportBesideAnUnreadableHttpSysEntry", true,
       [](auto& t) {
         t.changeModel([](IisModel& m) {
           // The last field marks the entry as unreadable. The undo still asks for the certificate
           // to go, but the script keeps it, so the row expects both the request and a certificate
           // left behind.
           m.sni.push_back({"", 0, "", "", true});
           m.createFailsAfterImport = "Exception calling \"CommitChanges\"";
         });
       },
       kJournalRolledBack, false,
       "IIS deployment failed; the new https binding was removed: IIS local operation failed: Exception calling",
       {"probe", "create", "remove"}, "", true, true},
      // "create" gave no answer (its time limit): the certificate that it
      // may have imported was in WebHosting with its key before, so the undo
      // removes the binding and leaves the certificate.
      {"CreateGivesNoAnswerWhileTheCertificateWasThere", true,
       [](auto& t) {
         t.changeModel([&t](IisModel& m) {
           m.addCertificate("WebHosting", korvane::testing::modelCertFromDer(t.new_.der, 0, "Test CA"));
         });
         // The failure comes from the call itself and carries no word on an import, so the undo
         // has to go by what the probe saw before.
         t.failAction("create", "killed after the time limit of 30s");
       },
       kJournalRolledBack, false, "IIS deployment failed; the new https binding was removed: ",
       {"probe", "create", "remove"}, "", true, false},
      // No answer either, but the certificate was not there: whatever the
      // call imported was this run's and goes.
      {"CreateFailsAfterImport", true,
       [](auto& t) { t.failAction("create", "The new https binding was not found after creation."); },
       kJournalRolledBack, false, "IIS deployment failed; the new https binding was removed: ", {"probe", "create", "remove"}, "", false},
      {"CreateTlsMismatch", true, unknownNewKey, kJournalRolledBack, false,
       "IIS deployment failed; the new https binding was removed: local TLS verification timed out",
       {"probe", "create", "remove"}, "", false},
      {"CreateRemoveFails", true,
       [](auto& t) {
         unknownNewKey(t);
         // The binding cannot be removed, so it and the certificate stay in place, and the journal
         // and the kept lock record an unfinished undo.
         t.failAction("remove", "The https binding now uses another certificate; refusing to remove it.");
       },
       kJournalRollbackFailed, true, "IIS deployment failed (local TLS verification timed out",
       {"probe", "create", "remove"}, "new", true},
      {"OwnedRecordWriteFails", true,
       [](auto& t) {
         fs::create_directories("config");
         // The binding is created and passes its TLS check; then the ownership record cannot be
         // added to a state file that does not parse. A binding without a record must not stay, so
         // it is removed. The temporary stream closes at the end of the statement, so the text is
         // on disk before the run.
         std::ofstream("config/iis-state.json") << "{ damaged";
       },
       kJournalRolledBack, false, "IIS deployment failed; the new https binding was removed: ", {"probe", "create", "remove"}, "",
       false},
  };
}

TEST_P(TransactionFailureTest, EndsAsDesigned) {
  const auto& c = GetParam();
  // The setup has to come first, as the run reads the model and the hooks from its first action
  // on.
  c.arrange(*this);
  auto r = c.create ? create() : replace();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::StartsWith(c.message));
  // The same flag picks the transaction, the binding and, below, the host, so the journal and lock
  // checked are those of this run.
  auto b = binding(c.create);
  EXPECT_EQ(journal(b).State, c.state);
  EXPECT_EQ(locked(b), c.lockKept);
  EXPECT_EQ(actions(), c.actions);
  const std::string host = c.create ? "new.test" : "shop.test";
  // An old certificate exists just for the replacement; a creation that was undone has to show
  // nothing bound.
  if (c.boundAfter == "old") EXPECT_EQ(bound(host), oldModel().thumbprint);
  if (c.boundAfter == "new") EXPECT_EQ(bound(host), newThumbprint());
  if (c.boundAfter.empty() && c.create) EXPECT_EQ(bound(host), "");
  if (c.create) EXPECT_EQ(hasWebHosting(newThumbprint()), c.newCertLeftInWebHosting);
  EXPECT_THAT(model().keysLeft, ::testing::IsEmpty()) << "a key left on disk without its certificate";
  // No PKCS#12 file outlives the call, even in a kept lock.
  if (c.lockKept) EXPECT_FALSE(fs::exists(iisJournalPath(b.ID) + ".lock/certificate.pfx"));
  // The refused creation must leave the binding it ran into as it was: the last one in the list
  // still has the hash that the row gave it. The name is a C string, so it is compared as
  // std::string, by content and not by pointer.
  if (std::string(c.name) == "CreateRefusedBindingExists")
    EXPECT_EQ(model().sites[0].bindings.back().hash, std::string(40, 'B'));
  // What the undo asked for is checked apart from what it left, since the script may keep a
  // certificate that it was asked to remove.
  for (const auto& req : requests_) {
    if (req.Action == "remove") {
      EXPECT_EQ(req.RemoveCertificate, c.removeCertificate);
    }
    if (req.Action == "rollback") {
      // A rollback looks for the old certificate in its own store, not in the one used for
      // creations.
      EXPECT_EQ(req.Store, "My");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TransactionFailureTest, ::testing::ValuesIn(failureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The parameter is true for a creation and false for a replacement.
class TransactionKeyGoneTest : public TransactionTest, public ::testing::WithParamInterface<bool> {};

// The store holds the new certificate, but its key container is gone
// (HasPrivateKey still true): HTTP.sys would refuse to bind it, so the
// certificate is imported again, and a creation says it imported it.
TEST_P(TransactionKeyGoneTest, TheCertificateIsImportedAgain) {
  const bool creating = GetParam();
  // A replacement stays in the store of the existing binding, a creation uses WebHosting; the
  // damaged certificate has to lie where the run will look.
  const std::string store = creating ? "WebHosting" : "My";
  changeModel([&](IisModel& m) {
    auto gone = korvane::testing::modelCertFromDer(new_.der, 0, "Test CA");
    gone.keyGone = true;
    m.addCertificate(store, gone);
  });
  auto served = creating ? create() : replace();
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_EQ(bound(creating ? "new.test" : "shop.test"), newThumbprint());
  // The binding alone would not prove a second import, so the stored certificate must have its key
  // again.
  EXPECT_FALSE(model().stores[store].at(newThumbprint()).keyGone);
  if (!creating) return;
  // The certificate was listed before the run, yet it counts as imported by it, both in the
  // journal and in the ownership record.
  EXPECT_TRUE(journal(binding(true)).ImportedCert);
  auto state = readIISState();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Owned.at(binding(true).ID).ImportedCert);
}

INSTANTIATE_TEST_SUITE_P(Transactions, TransactionKeyGoneTest, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "Creation" : "Replacement"); });

// The counterpart of the test above, with the same parameter: true is a creation, false a
// replacement.
class TransactionKeyLockedTest : public TransactionTest, public ::testing::WithParamInterface<bool> {};

// The store holds the new certificate with a key that is there but cannot
// be opened (its access list, the key isolation service): that is no key
// that is gone, so neither transaction imports the certificate again, which
// would leave the old key behind; the run fails and changes nothing.
TEST_P(TransactionKeyLockedTest, TheRunFailsAndChangesNothing) {
  const bool creating = GetParam();
  const std::string store = creating ? "WebHosting" : "My";
  changeModel([&](IisModel& m) {
    auto cert = korvane::testing::modelCertFromDer(new_.der, 0, "Test CA");
    cert.keyLocked = true;
    m.addCertificate(store, cert);
  });
  auto r = creating ? create() : replace();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr(korvane::testing::kModelKeyLocked));
  auto m = model();
  ASSERT_TRUE(m.stores[store].contains(newThumbprint()));
  // Still locked means that no import has replaced the entry, and no leftover key means that none
  // was tried halfway.
  EXPECT_TRUE(m.stores[store].at(newThumbprint()).keyLocked);
  EXPECT_THAT(m.keysLeft, ::testing::IsEmpty());
  // Nothing was changed in either case, so the lock is released and a later run can start.
  EXPECT_FALSE(locked(binding(creating)));
  if (creating) {
    // The probe already meets the locked key, so the creation ends before it asks for any change.
    EXPECT_THAT(actions(), ElementsAre("probe"));
    EXPECT_EQ(bound("new.test"), "");
  } else {
    // A replacement meets the key in the deploy. The inspect after it finds the old certificate
    // bound, so no rollback is needed.
    EXPECT_THAT(actions(), ElementsAre("inspect", "deploy", "inspect"));
    EXPECT_EQ(bound("shop.test"), oldModel().thumbprint);
  }
}

INSTANTIATE_TEST_SUITE_P(Transactions, TransactionKeyLockedTest, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "Creation" : "Replacement"); });

// The agent takes the address as the inventory gives it, without brackets;
// the script matches it as IIS writes it, in brackets.
TEST_F(TransactionTest, AnIPv6BindingIsReplaced) {
  const std::string info = "[2001:db8::1]:443:shop.test";
  // The second binding of the model's first site is its HTTPS binding; it moves from its former
  // address to the IPv6 one.
  changeModel([&](IisModel& m) { m.sites[0].bindings[1].info = info; });
  auto b = binding();
  b.IISIP = parseIISBindingInformation(info)->IP;
  // The address is part of the digest behind the ID, so a changed address needs a new ID, and with
  // it comes another journal and lock path.
  b.ID = iisServiceBindingID("Shop", b.IISIP, 443, "shop.test");
  auto served = deployIISWith(chain(), new_.keyPem, verifier(), b);
  ASSERT_TRUE(served) << served.error().text();
  // The request carries the address without brackets, and the run can succeed only if the script
  // still matches the bracketed form.
  EXPECT_EQ(requests_[0].IP, "2001:db8::1");
  EXPECT_THAT(actions(), ElementsAre("inspect", "deploy"));
  EXPECT_EQ(bound("shop.test"), newThumbprint());
}

TEST_F(TransactionTest, ExistingLockRefusesBeforeIISIsAsked) {
  // The bare directory is enough to count as a lock; no journal has to exist beside it.
  fs::create_directories(iisJournalPath(binding().ID) + ".lock");
  auto r = replace();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kNeedsRecovery);
  EXPECT_TRUE(actions().empty());
  // The refused run does not own this lock and must leave it for the recovery.
  EXPECT_TRUE(locked(binding()));
}

// The rule name is a fixed prefix and 16 hex digits derived from site and host. The host is taken
// without regard to case, so "Shop.Test" and "shop.test" lead to the same rule.
TEST_F(TransactionTest, RedirectRuleOnlyWithUrlRewrite) {
  auto b = binding();
  EXPECT_THAT(iisRedirectRuleName("Shop", "Shop.Test"), ::testing::MatchesRegex("^Brisval-HTTPS-[0-9a-f]{16}$"));
  EXPECT_EQ(iisRedirectRuleName("Shop", "Shop.Test"), iisRedirectRuleName("Shop", "shop.test"));
  // No inventory has been stored yet, so URL Rewrite counts as not installed: the call logs a line
  // and does not ask the script.
  applyIISRedirect(b);
  EXPECT_TRUE(actions().empty());
  EXPECT_THAT(logText(), HasSubstr("[iis] URL Rewrite is not installed; HTTP->HTTPS redirect for shop.test skipped"));
  // The redirect goes by the stored inventory, so writing both flags there is enough to switch it
  // on.
  ASSERT_TRUE(updateIISState([](iisState& s) -> Status {
    s.Inventory.Installed = true;
    s.Inventory.RewriteInstalled = true;
    return {};
  }));
  applyIISRedirect(b);
  // One action in total: the skipped call before left none.
  EXPECT_THAT(actions(), ElementsAre("redirect"));
  EXPECT_THAT(model().sites[0].rewriteRules, ElementsAre(iisRedirectRuleName("Shop", "shop.test")));
}

}  // namespace
}  // namespace korvane::iis
