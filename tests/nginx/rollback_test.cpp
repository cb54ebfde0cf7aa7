/*
 * Deploys certificates through the fixture, rolls them back with RollbackNginx and checks what is
 * left behind: certificate and key files, journals, the lock directory, the reload count and the
 * stored binding. A rollback test first deploys to get a backup id, then hands that id to the
 * rollback. The journals in the backup directories record how far a deployment or rollback got, so
 * the tests compare both the files and the recorded state. Reload failures are scheduled by call
 * number on the fixture's wrapper, which makes the order of reloads part of those tests.
 */
#include "nginx/deploy/rollback.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "nginx/discovery/registry_lookup.h"
#include "nginx/recovery_fixture.h"
#include "platform/access_control.h"

namespace korvane::nginx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::testing::readAll;
using korvane::testing::WrapperStep;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::pathExists;
using ::testing::StartsWith;

// The helpers are public because the lambdas in kRefusals, which stand outside the class, call
// journalOf and victim on the running test.
class RollbackTest : public testing::RecoveryFixture {
 public:
  // Deploys the new certificate over the old one and returns its backup id.
  std::string deployNew() {
    auto fp = deploy(newCert_);
    EXPECT_TRUE(fp) << fp.error().text();
    auto listed = ListNginxBackups(kDomain, "");
    EXPECT_TRUE(listed && !listed->empty());
    // EXPECT_TRUE does not leave the function, so the condition is tested again before front() is
    // read. The list is newest first, which makes front() the backup just written. Callers take an
    // empty string as a failed deployment and stop.
    return listed && !listed->empty() ? listed->front().ID : "";
  }

  std::vector<std::string> backupDirs() const {
    std::vector<std::string> out;
    // Directory iteration has no defined order, so callers may rely on the number of names and on
    // their presence, but not on their position.
    for (const auto& e : fs::directory_iterator(certDir()))
      if (e.path().filename().string().starts_with(tx::kBackupDirPrefix))
        out.push_back(e.path().filename().string());
    return out;
  }

  tx::Journal journalOf(const std::string& id) const {
    auto j = tx::loadJournal(certDir() + "/" + id + "/" + tx::kJournalFile);
    EXPECT_TRUE(j) << j.error().text();
    // A journal that cannot be loaded is reported as a failure above, and the caller then goes on
    // with a default one instead of reading the value of an error.
    return j.value_or(tx::Journal{});
  }

  // The journal of the one backup that is not `id`.
  tx::Journal otherJournal(const std::string& id) const {
    // Gives a definite answer only while there are at most two backup directories. With a third,
    // the result would depend on the iteration order.
    for (const auto& name : backupDirs())
      if (name != id) return journalOf(name);
    ADD_FAILURE() << "no second backup";
    return {};
  }

  std::string victim() const { return certDir() + "/victim.key"; }
};

TEST_F(RollbackTest, ListsTheNewestTenBackups) {
  // A binding without deployments gives an empty list, not an error.
  auto none = ListNginxBackups(kDomain, "b1");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());

  // The files, journals and backups are real; nginx is not asked, since
  // only what the deployments leave behind is listed.
  auto nginxAccepts = [](const NginxSettings&, const std::string&) -> Status { return {}; };
  auto servedAsExpected = [](const NginxSettings&, const std::string&, const std::string&) -> Status {
    return {};
  };
  // Twelve deployments are two more than the list holds. Alternating the certificates (even i the
  // new one, odd i the old one) makes each deployment replace the content left by the one before.
  for (int i = 0; i < 12; ++i) {
    auto fp = deployNginxTransaction(settings_, std::nullopt, record(i % 2 == 0 ? newCert_ : oldCert_),
                                     nginxAccepts, servedAsExpected);
    ASSERT_TRUE(fp) << fp.error().text();
  }
  auto listed = ListNginxBackups(kDomain, "");
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 10u);
  // The two surplus backups are gone from the disk as well, not just left out of the list.
  EXPECT_EQ(backupDirs().size(), 10u);
  for (size_t i = 0; i < listed->size(); ++i) {
    const auto& b = (*listed)[i];
    EXPECT_THAT(b.ID, StartsWith(".ssl-backup-"));
    EXPECT_EQ(b.State, "committed");
    EXPECT_EQ(b.Domain, kDomain);
    if (i > 0) {
      // Equal times are accepted, since two deployments may fall within the same clock step.
      EXPECT_GE((*listed)[i - 1].CreatedAt, b.CreatedAt);
    }
  }
  auto json = toJson(listed->front());
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // ElementsAre checks the order as well as the names. Sorted keys would put "createdAt" first, so
  // this holds only if the keys keep the order in which they were written.
  EXPECT_THAT(keys, ElementsAre("id", "createdAt", "state", "domain"));
}

TEST_F(RollbackTest, RestoresTheFilesFromBeforeADeployment) {
  const std::string id = deployNew();
  ASSERT_FALSE(id.empty());

  auto st = RollbackNginx(kDomain, "b1", id);
  ASSERT_TRUE(st) << st.error().text();
  expectInPlace(oldCert_);
  EXPECT_FALSE(pathExists(lockDir()));
  // The journal of the deployment that was undone is marked, while the rollback gets a backup and
  // a journal of its own.
  EXPECT_EQ(journalOf(id).State, "manual_rollback");
  // Must be read before the second attempt below, which adds a third backup directory.
  const tx::Journal undo = otherJournal(id);
  EXPECT_EQ(undo.State, "committed");
  // A rollback is recorded like a deployment in the other direction: the certificate it replaced
  // is the new one and the certificate it put in place is the old one.
  EXPECT_EQ(undo.OldFingerprint, testing::fingerprintOf(newCert_));
  EXPECT_EQ(undo.Fingerprint, testing::fingerprintOf(oldCert_));
  EXPECT_TRUE(findNginxBinding(kDomain, "b1").value().has_value());

  // The files no longer hold what that deployment wrote.
  auto again = RollbackNginx(kDomain, "b1", id);
  // The journal for this id expects newCert_ in the files, but they hold oldCert_ since the first
  // rollback. The certificate is the file named in the message, although the key differs too.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "backup is stale: " + files_.cert + " changed since this deployment");
  EXPECT_FALSE(pathExists(lockDir()));
  // One directory each for the deployment, the successful rollback and the refused attempt.
  EXPECT_EQ(backupDirs().size(), 3u);
  expectInPlace(oldCert_);
}

// One row of the refusal table. prepare runs after a good deployment and may tamper with files or
// journals; message is asked for after the rollback has been refused.
struct RollbackRefusal {
  const char* name;
  std::function<std::string(RollbackTest&, const std::string& id)> prepare;  // the id to use
  // A function, not a string, because some messages contain paths that are known only once the
  // fixture is set up. The result is compared as a prefix of the error.
  std::function<std::string(RollbackTest&)> message;
  // Being last and having a default, it can be left out of a row; only NoBinding sets another
  // domain.
  std::string domain = "example.test";
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RollbackRefusal. Failures then show the row's name instead of raw bytes.
void PrintTo(const RollbackRefusal& r, std::ostream* os) { *os << r.name; }

// The first three rows spoil the form of the id, "Unknown" is well formed but names no backup, and
// "NoBinding" pairs a good id with a foreign domain. The last three use the real id and change a
// file or the journal instead.
const RollbackRefusal kRefusals[] = {
    {"PathInId", [](RollbackTest&, const std::string& id) { return "../certs/" + id; },
     [](RollbackTest&) { return std::string("invalid backup ID"); }},
    {"TrailingSeparator", [](RollbackTest&, const std::string& id) { return id + "/"; },
     [](RollbackTest&) { return std::string("invalid backup ID"); }},
    {"NoPrefix", [](RollbackTest&, const std::string&) { return std::string("backup-1"); },
     [](RollbackTest&) { return std::string("invalid backup ID"); }},
    {"Unknown", [](RollbackTest&, const std::string&) { return std::string(".ssl-backup-1"); },
     [](RollbackTest&) { return std::string("backup does not belong to this binding"); }},
    {"NoBinding", [](RollbackTest&, const std::string& id) { return id; },
     [](RollbackTest&) { return std::string("no authorized binding"); }, "other.test"},
    {"Stale",
     [](RollbackTest& t, const std::string& id) {
       // Only the key is edited and the certificate stays as deployed, so the row shows that the
       // key is compared too.
       korvane::testing::writeAll(t.files_.key, "edited by hand\n");
       return id;
     },
     [](RollbackTest& t) {
       return "backup is stale: " + t.files_.key + " changed since this deployment";
     }},
    {"PlantedJournal",
     [](RollbackTest& t, const std::string& id) {
       korvane::testing::writeAll(t.victim(), "precious\n");
       tx::Journal j = t.journalOf(id);
       // The digest is that of the victim's present content, so the entry would not count as stale
       // and the path is what gets it refused. If the entry were restored, the victim would no
       // longer read "precious".
       j.Files[1] = {t.victim(), "planted\n", 0644, true, util::digestText("precious\n"), true};
       EXPECT_TRUE(tx::persistJournal(j, false));
       return id;
     },
     [](RollbackTest& t) { return "journal names a file outside this binding: " + t.victim(); }},
    {"OldPairExpired",
     [](RollbackTest& t, const std::string& id) {
       tx::Journal j = t.journalOf(id);
       korvane::testing::TestCert expired =
           korvane::testing::makeCert({.commonName = "example.test",
                                       .dnsNames = {"example.test"},
                                       .notBeforeOffset = std::chrono::hours(-48),
                                       .notAfterOffset = std::chrono::hours(-24)},
                                      &t.ca_);
       // Files[0] is the certificate and Files[1] the key. The pair belongs together, names the
       // right domain and comes from the fixture's CA, but its validity ran from 48 to 24 hours
       // ago, which leaves the dates as the reason to refuse.
       j.Files[0].Data = expired.certPem;
       j.Files[1].Data = expired.keyPem;
       EXPECT_TRUE(tx::persistJournal(j, false));
       return id;
     },
     [](RollbackTest&) {
       return std::string("backup certificate is no longer valid for this domain: ");
     }},
};

class RollbackRefusalTest : public RollbackTest,
                            public ::testing::WithParamInterface<RollbackRefusal> {};

TEST_P(RollbackRefusalTest, ChangesNothing) {
  const std::string deployed = deployNew();
  ASSERT_FALSE(deployed.empty());
  const std::string id = GetParam().prepare(*this, deployed);
  // Taken after prepare, so that the row's own edits belong to the state that must survive.
  const std::string cert = readAll(files_.cert), key = readAll(files_.key);
  // Only PlantedJournal creates this file; in the other rows both reads find it missing and have
  // to agree.
  const std::string victimBefore = readAll(victim());
  // The deployment has already reloaded, so the count is compared with this value and not with
  // zero.
  const int reloads = wrapper_.calls("reload");

  auto st = RollbackNginx(GetParam().domain, "", id);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith(GetParam().message(*this)));
  EXPECT_EQ(readAll(files_.cert), cert);
  EXPECT_EQ(readAll(files_.key), key);
  EXPECT_EQ(readAll(victim()), victimBefore);
  EXPECT_FALSE(pathExists(lockDir()));
  EXPECT_EQ(wrapper_.calls("reload"), reloads);
  // The refused rollback must not mark the deployment as rolled back. Rows that rewrite the
  // journal start from the loaded one and leave its state alone.
  EXPECT_EQ(journalOf(deployed).State, "committed");
}

// The row names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Table, RollbackRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& p) { return std::string(p.param.name); });

// The rollback's reload fails: what was served before it comes back.
TEST_F(RollbackTest, AFailedRollbackIsUndone) {
  const std::string id = deployNew();
  ASSERT_FALSE(id.empty());
  // Only the next reload fails, which is the rollback's own. The one after it, made by the undo,
  // succeeds.
  wrapper_.set("reload", WrapperStep::Fail, wrapper_.calls("reload") + 1);

  auto st = RollbackNginx(kDomain, "b1", id);
  ASSERT_FALSE(st);
  // Only the rollback's error, since the undo worked.
  EXPECT_THAT(st.error().text(), EndsWith(fmt::format("nginx wrapper: reload {} refused",
                                                      wrapper_.calls("reload") - 1)));
  EXPECT_THAT(st.error().text(), Not(HasSubstr("\n")));
  expectInPlace(newCert_);
  EXPECT_FALSE(pathExists(lockDir()));
  EXPECT_EQ(journalOf(id).State, "committed");
  // The rollback was undone before it could reach "committed", and its journal stays at the
  // earlier state.
  EXPECT_EQ(otherJournal(id).State, "prepared");
}

TEST_F(RollbackTest, AnUndoThatFailsTooKeepsTheLock) {
  const std::string id = deployNew();
  ASSERT_FALSE(id.empty());
  // Without a call number the failure applies to the undo's reload as well as the rollback's.
  wrapper_.set("reload", WrapperStep::Fail);

  auto st = RollbackNginx(kDomain, "b1", id);
  ASSERT_FALSE(st);
  // The last two calls are the rollback's reload and the undo's, and the message gives one line to
  // each in that order.
  const int first = wrapper_.calls("reload") - 1;
  EXPECT_THAT(st.error().text(),
              MatchesRegex(fmt::format("nginx reload: .*reload {} refused\nnginx reload: "
                                       ".*reload {} refused",
                                       first, first + 1)));
  // With neither the old nor the new state confirmed, the lock stays. It holds a journal too,
  // which must show the same final state as the one in the backup.
  EXPECT_TRUE(pathExists(lockDir()));
  EXPECT_EQ(otherJournal(id).State, "rollback_failed");
  auto locked = tx::loadJournal(tx::lockJournalPath(settings_));
  ASSERT_TRUE(locked) << locked.error().text();
  EXPECT_EQ(locked->State, "rollback_failed");
}

// A binding whose first deployment turned its plain HTTP site to HTTPS.
class PlanRollbackTest : public testing::RecoveryFixture {
 public:
  std::string servers() const override {
    return RecoveryFixture::servers() +
           "server {\n  listen 127.0.0.1:@PORT1@;\n  server_name plan.test;\n}\n";
  }

  void SetUp() override {
    RecoveryFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before nginx_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    planDir_ = nginx_.path("certs/plan");
    fs::create_directories(planDir_);
    before_ = readAll(nginx_.config());
    const std::string anchor = "server_name plan.test;";
    after_ = before_;
    // The planned text is the current one with a TLS listener and the certificate lines inserted
    // right after the server name. The anchor must occur in the configuration; servers() puts it
    // there.
    after_.insert(
        after_.find(anchor) + anchor.size(),
        fmt::format("\n    listen 127.0.0.1:{} ssl;\n    ssl_certificate {}/fullchain.pem;"
                    "\n    ssl_certificate_key {}/privkey.pem;\n",
                    nginx_.port(0), planDir_, planDir_));
    plan_ = NginxBinding{.ID = "p1",
                         .Domain = "plan.test",
                         .InstanceID = nginxInstanceID(settings_),
                         .Mode = "http",
                         .ConfigPath = nginx_.config(),
                         .Settings = settings_,
                         .CertPath = planDir_ + "/fullchain.pem",
                         .KeyPath = planDir_ + "/privkey.pem"};
    // The plan carries the full text for after the change, but only a digest of the text before
    // it.
    plan_.Plan = nlohmann::ordered_json{
        {"certPath", plan_.CertPath},
        {"keyPath", plan_.KeyPath},
        {"after", after_},
        {"beforeHash", util::digestText(before_)},
        {"afterHash", util::digestText(after_)},
        {"site", {{"domain", "plan.test"}, {"configPath", nginx_.config()}}}};
    // Listing and rollback are given just a domain and an id, so the binding has to be stored for
    // them to find it.
    ASSERT_TRUE(saveNginxBinding(plan_));
  }

  std::string planDir_, before_, after_;
  NginxBinding plan_;
  korvane::testing::TestCert planCert_ = korvane::testing::makeLeaf({"plan.test"}, &ca_);
};

TEST_F(PlanRollbackTest, ReturnsTheSiteToHttpAndForgetsTheBinding) {
  db::Certificate r{.Domain = "plan.test",
                    .PublicKey = planCert_.chainPem(ca_),
                    .PrivateKey = planCert_.keyPem,
                    .CertPath = plan_.CertPath,
                    .KeyPath = plan_.KeyPath};
  auto fp = deployNginxBinding(r, plan_);
  ASSERT_TRUE(fp) << fp.error().text();
  ASSERT_EQ(readAll(nginx_.config()), after_);
  auto listed = ListNginxBackups("plan.test", "p1");
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);

  auto st = RollbackNginx("plan.test", "p1", listed->front().ID);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(readAll(nginx_.config()), before_);
  // There were no files at these paths before the deployment, so going back means removing them.
  EXPECT_FALSE(pathExists(plan_.CertPath));
  EXPECT_FALSE(pathExists(plan_.KeyPath));
  // The binding goes away with its first deployment, unlike b1 in
  // RestoresTheFilesFromBeforeADeployment, whose site had TLS before. The next line checks that b1
  // itself is untouched.
  EXPECT_FALSE(findNginxBinding("plan.test", "").value().has_value());
  EXPECT_TRUE(findNginxBinding(kDomain, "b1").value().has_value());
  EXPECT_FALSE(pathExists(lockDir()));
  expectInPlace(oldCert_);
  // Workers of the old configuration serve on until the reload reaches them.
  bool planServed = true;
  for (int i = 0; i < 50 && planServed; ++i) {
    // A failed attempt is the wanted result and ends the loop. Otherwise it tries again up to 50
    // times, with pauses that add up to 5 seconds.
    planServed = bool(tx::tlsAttempt(settings_.VerifyAddress, "plan.test", *fp, 500ms));
    if (planServed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(planServed);
}

}  // namespace
}  // namespace korvane::nginx
