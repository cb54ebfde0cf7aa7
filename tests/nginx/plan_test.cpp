// HTTP-to-HTTPS plans: the exact insertion, the diff, the stored form, and
// preview and approval against a configuration that nginx itself scans.
#include "nginx/plan/plan.h"
#include "support/fake_clock.h"

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nginx/authorize_fixture.h"
#include "nginx/deploy/transaction.h"
#include "nginx/discovery/site_scan.h"
#include "nginx/instance/command.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "support/file_helpers.h"
#include "support/fixed_time.h"
#include "util/files.h"
#include "util/json_time.h"

namespace korvane::nginx {
namespace {

namespace fs = std::filesystem;
using korvane::testing::modeOf;
using korvane::testing::readAll;
using korvane::testing::writeAll;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Only a label in PlanBuildTest, where the configuration text is passed in memory; it shows up
// again in the diff header and as the stored ConfigPath.
constexpr const char* kConfPath = "/etc/nginx/conf.d/a.conf";
constexpr const char* kPlainA = "server {\n  listen 80;\n  server_name a.test;\n  root html;\n}\n";

const NginxSettings kSettings{"/usr/sbin/nginx", "/etc/nginx/nginx.conf", "/etc/nginx",
                              "127.0.0.1:8443"};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On a failed parse
// the caller gets a default NginxSite and goes on, with the failure already recorded.
NginxSite onlySite(const std::string& text) {
  auto sites = sitesFromNginxSource(kSettings, kConfPath, text);
  EXPECT_TRUE(sites) << sites.error().text();
  EXPECT_EQ(sites ? sites->size() : 0u, 1u);
  return sites && !sites->empty() ? sites->front() : NginxSite{};
}

// Flattens the settings so that EXPECT_EQ can compare them and print each differing field.
std::vector<std::string> fieldsOf(const NginxSettings& s) {
  return {s.Binary, s.Config, s.Prefix, s.VerifyAddress};
}

// Recomputes the plan ID independently of the builder: the digest of binding, before and after,
// cut to 32 characters. The zero bytes keep the parts apart, so moving text from one to the next
// changes the ID. They are built with std::string(1, '\0') because appending the literal "\0"
// would add nothing.
std::string expectedID(const std::string& bindingId, const std::string& before,
                       const std::string& after) {
  return util::digestText(bindingId + std::string(1, '\0') + before + std::string(1, '\0') + after)
      .substr(0, 32);
}

class PlanBuildTest : public ::testing::Test {
 protected:
  platform::TimePoint now_ = korvane::testing::fixedTime();
  // Reads now_ through this at each call, so now_ must be declared first. With time standing
  // still, CreatedAt can be compared exactly.
  korvane::testing::FakeClock clock_{[this] { return now_; }};
};

// The directory has a space and a trailing slash on purpose: the paths must come out quoted and
// with a single slash before the file name.
TEST_F(PlanBuildTest, InsertsTheHTTPSLinesRightAfterTheBlockOpening) {
  const NginxSite site = onlySite(kPlainA);
  auto p = BuildNginxHTTPPlan(kSettings, site, kPlainA, "/srv/certs/a dir/");
  ASSERT_TRUE(p) << p.error().text();

  // The insertion starts with a line break right after the brace and ends with one of its own. The
  // break that originally followed the brace comes next, which is why a blank line stands before
  // "listen 80;".
  const std::string after =
      "server {\n    # Brisval: locally approved HTTPS binding " + site.BindingID +
      "\n    listen 8443 ssl;\n"
      "    ssl_certificate \"/srv/certs/a dir/fullchain.pem\";\n"
      "    ssl_certificate_key \"/srv/certs/a dir/privkey.pem\";\n"
      "\n  listen 80;\n  server_name a.test;\n  root html;\n}\n";
  EXPECT_EQ(p->After, after);
  EXPECT_EQ(p->Before, kPlainA);
  EXPECT_EQ(p->CertPath, "/srv/certs/a dir/fullchain.pem");
  EXPECT_EQ(p->KeyPath, "/srv/certs/a dir/privkey.pem");
  EXPECT_EQ(p->BeforeHash, util::digestText(kPlainA));
  EXPECT_EQ(p->AfterHash, util::digestText(after));
  // The ID depends on the binding and both texts but not on the time, so the same input gives the
  // same ID again.
  EXPECT_EQ(p->ID, expectedID(site.BindingID, kPlainA, after));
  EXPECT_EQ(p->CreatedAt, now_);
  EXPECT_EQ(p->Site, site);
  EXPECT_EQ(p->Settings.VerifyAddress, kSettings.VerifyAddress);
}

// Each case spoils one input of a plan that would otherwise build, so the message must come from
// that one check. Messages are compared whole, including the reason appended for a site that is
// not enabled.
TEST_F(PlanBuildTest, RefusesWhatCannotBeEnabledSafely) {
  const NginxSite plain = onlySite(kPlainA);
  struct Case {
    const char* name;
    // Gets all four inputs by reference and changes the one it is about; the generic auto&
    // parameters are those a case leaves alone.
    std::function<void(NginxSite&, NginxSettings&, std::string& text, std::string& dir)> change;
    std::string message;
  };
  // kPlainA is 59 bytes long, so an offset of 4096 lies well past its end. The ports probe both
  // edges, 0 and 65536, as well as 80, which the plain block already uses. An address with no
  // colon at all fails earlier, with the address parser's own message.
  const std::vector<Case> cases = {
      {"two names", [](NginxSite& s, auto&, auto&, auto&) { s.ServerNames.push_back("b.test"); },
       kPlanOneServerName},
      {"a site with a reason", [](NginxSite& s, auto&, auto&, auto&) { s.Reason = "custom listen"; },
       std::string(kPlanSiteNotEnabled) + "custom listen"},
      {"an https site", [](NginxSite& s, auto&, auto&, auto&) { s.Mode = "https"; },
       kPlanSiteNotEnabled},
      {"a relative directory", [](auto&, auto&, auto&, std::string& d) { d = "certs/a"; },
       kPlanCertDir},
      {"a variable", [](auto&, auto&, auto&, std::string& d) { d = "/srv/$host"; }, kPlanCertDir},
      {"a semicolon", [](auto&, auto&, auto&, std::string& d) { d = "/srv/a;b"; }, kPlanCertDir},
      {"a quote", [](auto&, auto&, auto&, std::string& d) { d = "/srv/a\"b"; }, kPlanCertDir},
      {"an apostrophe", [](auto&, auto&, auto&, std::string& d) { d = "/srv/a'b"; }, kPlanCertDir},
      {"a line break", [](auto&, auto&, auto&, std::string& d) { d = "/srv/a\nb"; }, kPlanCertDir},
      {"a backslash", [](auto&, auto&, auto&, std::string& d) { d = "/srv/a\\b"; }, kPlanCertDir},
      {"other text", [](auto&, auto&, std::string& t, auto&) { t += "# edited\n"; },
       kPlanScanChanged},
      {"an opening past the text", [](NginxSite& s, auto&, auto&, auto&) { s.BlockOpen = 4096; },
       kPlanScanChanged},
      {"a negative opening", [](NginxSite& s, auto&, auto&, auto&) { s.BlockOpen = -1; },
       kPlanScanChanged},
      {"an end past the text", [](NginxSite& s, auto&, auto&, auto&) { s.BlockEnd = 4096; },
       kPlanScanChanged},
      {"verification on port 80",
       [](auto&, NginxSettings& s, auto&, auto&) { s.VerifyAddress = "127.0.0.1:80"; },
       kPlanVerifyPort},
      {"verification on port 0",
       [](auto&, NginxSettings& s, auto&, auto&) { s.VerifyAddress = "127.0.0.1:0"; },
       kPlanVerifyPort},
      {"verification above 65535",
       [](auto&, NginxSettings& s, auto&, auto&) { s.VerifyAddress = "127.0.0.1:65536"; },
       kPlanVerifyPort},
      {"an empty port",
       [](auto&, NginxSettings& s, auto&, auto&) { s.VerifyAddress = "127.0.0.1:"; },
       kPlanVerifyPort},
      {"no port", [](auto&, NginxSettings& s, auto&, auto&) { s.VerifyAddress = "127.0.0.1"; },
       "address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each round, or the change of one case would leak into the next and hide
    // which check refused.
    NginxSite site = plain;
    NginxSettings settings = kSettings;
    std::string text = kPlainA, dir = "/srv/certs/a";
    c.change(site, settings, text, dir);
    auto p = BuildNginxHTTPPlan(settings, site, text, dir);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), c.message);
  }
}

// Lines found in both texts get a space, inserted ones a plus. The text ends in a line break, so
// splitting leaves an empty last piece; it gets its marker but no line break, hence the lone space
// at the end.
TEST_F(PlanBuildTest, DiffMarksTheInsertedLines) {
  const NginxSite site = onlySite(kPlainA);
  auto p = BuildNginxHTTPPlan(kSettings, site, kPlainA, "/srv/certs/a");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(Diff(*p), std::string("--- ") + kConfPath + "\n+++ " + kConfPath +
                          " (HTTPS enabled)\n"
                          " server {\n"
                          "+    # Brisval: locally approved HTTPS binding " + site.BindingID + "\n"
                          "+    listen 8443 ssl;\n"
                          "+    ssl_certificate \"/srv/certs/a/fullchain.pem\";\n"
                          "+    ssl_certificate_key \"/srv/certs/a/privkey.pem\";\n"
                          "+\n"
                          "   listen 80;\n"
                          "   server_name a.test;\n"
                          "   root html;\n"
                          " }\n"
                          " ");
}

// Here the brace and the directives share a line. The insertion splits it, so the first new line
// "server {" no longer equals the first old line. From there nothing is paired: all new lines come
// out with a plus, then all old ones with a minus, even the empty last piece they have in common.
TEST_F(PlanBuildTest, DiffStopsPairingWhenTextFollowsTheOpening) {
  const std::string text = "server { listen 80; server_name a.test; }\n";
  const NginxSite site = onlySite(text);
  auto p = BuildNginxHTTPPlan(kSettings, site, text, "/srv/c");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(Diff(*p), std::string("--- ") + kConfPath + "\n+++ " + kConfPath +
                          " (HTTPS enabled)\n"
                          "+server {\n"
                          "+    # Brisval: locally approved HTTPS binding " + site.BindingID + "\n"
                          "+    listen 8443 ssl;\n"
                          "+    ssl_certificate \"/srv/c/fullchain.pem\";\n"
                          "+    ssl_certificate_key \"/srv/c/privkey.pem\";\n"
                          "+ listen 80; server_name a.test; }\n"
                          "+\n"
                          "-server { listen 80; server_name a.test; }\n"
                          "-");
}

// The same JSON is read in two ways: decodeNginxPlan restores the whole plan, and
// planChangeFromJson takes just what a transaction needs.
TEST_F(PlanBuildTest, StoredFormRoundTripsAndFeedsTheTransaction) {
  const NginxSite site = onlySite(kPlainA);
  auto p = BuildNginxHTTPPlan(kSettings, site, kPlainA, "/srv/certs/a");
  ASSERT_TRUE(p) << p.error().text();
  const ordered_json j = toJson(*p);
  // ordered_json keeps insertion order, so this pins the order of the stored keys as well as their
  // names.
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("id", "site", "settings", "certPath", "keyPath", "before", "after",
                                "beforeHash", "afterHash", "createdAt"));
  EXPECT_FALSE(j["site"].contains("sourceHash"));
  EXPECT_EQ(j["createdAt"], util::formatTimeJSON(now_));

  auto back = decodeNginxPlan(j);
  ASSERT_TRUE(back) << back.error().text();
  // Compares the encoded forms, which covers every stored field in one step.
  EXPECT_EQ(toJson(*back), j);

  auto change = planChangeFromJson(j);
  ASSERT_TRUE(change) << change.error().text();
  EXPECT_EQ(change->CertPath, p->CertPath);
  EXPECT_EQ(change->KeyPath, p->KeyPath);
  // A plan has no domain key of its own; the value comes from the site's single server name.
  EXPECT_EQ(change->Domain, "a.test");
  EXPECT_EQ(change->ConfigPath, kConfPath);
  EXPECT_EQ(change->After, p->After);
  EXPECT_EQ(change->BeforeHash, p->BeforeHash);
  EXPECT_EQ(change->AfterHash, p->AfterHash);
}

// Preview and approval on a private instance whose configuration nginx
// dumps; nothing is started, so "listen 80" binds nothing.
class PlanFlowTest : public testing::AuthorizeFixture {
 protected:
  void SetUp() override {
    AuthorizeFixture::SetUp();
    // GTEST_SKIP in the base SetUp returns only from that function, so the skip has to be checked
    // here before going on.
    if (IsSkipped()) return;
    // Made absolute because a plan refuses a relative certificate directory.
    certDir_ = (fs::current_path() / "certs" / "a").string();
  }

  // Appends further blocks after the plain one; siteOf then picks the a.test block in http mode,
  // so the extra ones do not get in the way.
  NginxSite scanPlain(const std::string& more = "") {
    return siteOf(scan(std::string(kPlainA) + more), "a.test", "http");
  }
  // Folds the two ways a preview can fail, no plan at all or a plan that could not be written,
  // into one error. Empty settings fields mean no override, so the scanned settings apply; only
  // the verification address can be replaced.
  Result<NginxPlan> preview(const std::string& id, const std::string& dir,
                            const std::string& verify = "") {
    auto r = PreviewNginxHTTP({"", "", "", verify}, id, dir);
    if (!r) return fail(r.error());
    if (r->writeError) return fail(*r->writeError);
    return r->plan;
  }
  // A stored plan for the plain site; fails the test when none was made.
  NginxPlan storedPlan(const std::string& dir = "") {
    // Scans anew on each call, so the plan always starts from a current scan and a valid binding
    // ID.
    const NginxSite site = scanPlain();
    auto p = preview(site.BindingID, dir.empty() ? certDir_ : dir);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : NginxPlan{};
  }

 public:
  // The refusal cases arrange through these.
  using AuthorizeFixture::nginx_;
  using AuthorizeFixture::now_;
  // Changes the stored JSON but keeps the file under its old name. The result still parses, so a
  // refusal comes from the plan's content and not from broken JSON.
  void editPlanFile(const std::string& id, const std::function<void(ordered_json&)>& edit) const {
    auto j = ordered_json::parse(readAll(nginxPlanPath(id)));
    edit(j);
    writeAll(nginxPlanPath(id), j.dump(2));
  }

  std::string certDir_;
};

TEST_F(PlanFlowTest, PreviewStoresThePlanPrivatelyAndChangesNothingElse) {
  // The extra HTTPS block belongs to another name and must not stop the preview; one for a.test
  // itself does, as the refusal cases show.
  const NginxSite site = scanPlain(httpsBlock("b.test"));
  const std::string config = readAll(nginx_.config());

  auto p = preview(site.BindingID, certDir_);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Before, config);
  EXPECT_EQ(fieldsOf(p->Settings), fieldsOf(settings_));
  // The stored path is the resolved one, so it is compared with the canonical form and not with
  // the path the instance reports.
  EXPECT_EQ(p->Site.ConfigPath, fs::canonical(nginx_.config()).string());
  EXPECT_EQ(p->CertPath, certDir_ + "/fullchain.pem");
  EXPECT_NE(p->After.find("\n    listen 443 ssl;\n"), std::string::npos);

  const std::string file = nginxPlanPath(p->ID);
  EXPECT_EQ(file, "config/nginx-plans/" + p->ID + ".json");
  EXPECT_EQ(ordered_json::parse(readAll(file)), toJson(*p));
  // The plan holds the full configuration text, so the file and its directory are open to the
  // owner alone.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf("config/nginx-plans"), 0700u);
  EXPECT_EQ(readAll(nginx_.config()), config);
  // A preview names the certificate directory but does not create it; that waits for approval.
  EXPECT_FALSE(fs::exists(certDir_));
  EXPECT_THAT(bindings(), IsEmpty());
}

TEST_F(PlanFlowTest, PreviewRefusalsStoreNothing) {
  struct Case {
    const char* name;
    std::string servers;
    std::string dir;      // empty: the fixture's directory
    std::string verify;   // override of the verification address
    std::string message;  // empty: any error of the scan resolution
  };
  const std::string twoNames = "server {\n  listen 80;\n  server_name a.test www.a.test;\n}\n";
  // One case per stage: the scanned configuration, the site, the directory and the verification
  // address. The last two scan the plain block and fail only on the preview's arguments.
  const std::vector<Case> cases = {
      {"an HTTPS block for the same name", std::string(kPlainA) + httpsBlock("a.test"), "", "",
       kPlanHTTPSExists},
      {"two server names", twoNames, "", "", kPlanOneServerName},
      {"a variable in the directory", kPlainA, "/srv/$host", "", kPlanCertDir},
      {"verification on port 80", kPlainA, "", "127.0.0.1:80", kPlanVerifyPort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NginxSite site = siteOf(scan(c.servers), "a.test", "http");
    auto p = preview(site.BindingID, c.dir.empty() ? certDir_ : c.dir, c.verify);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), c.message);
    // Checks the directory and not just the file: a refusal must come before anything is created.
    // Nothing removes it between cases, so a plan stored by mistake would fail the later ones too.
    EXPECT_FALSE(fs::exists("config/nginx-plans"));
  }

  // An ID of the usual length that no scanned block has, so the lookup itself must fail.
  auto unknown = preview("feedfeedfeedfeedfeedfeedfeedfeed", certDir_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), kScanNotFound);
}

TEST_F(PlanFlowTest, ApprovalStoresAnHTTPBindingThatCarriesThePlan) {
  const NginxPlan p = storedPlan();
  ASSERT_FALSE(p.ID.empty());
  // Snapshots of the configuration and the plan file. Both must be byte for byte the same after
  // approval, which only records the binding and prepares the directory.
  const std::string config = readAll(nginx_.config());
  const std::string planFile = readAll(nginxPlanPath(p.ID));
  now_ += std::chrono::hours(24);  // still valid at exactly a day

  auto st = ApproveNginxHTTP(p.ID);
  ASSERT_TRUE(st) << st.error().text();

  auto stored = bindings();
  ASSERT_EQ(stored.size(), 1u);
  const NginxBinding& b = stored.begin()->second;
  EXPECT_EQ(b.ID, p.Site.BindingID);
  EXPECT_EQ(b.Domain, "a.test");
  EXPECT_EQ(b.InstanceID, p.Site.InstanceID);
  EXPECT_EQ(b.ConfigPath, p.Site.ConfigPath);
  EXPECT_EQ(b.Mode, "http");
  EXPECT_EQ(fieldsOf(b.Settings), fieldsOf(p.Settings));
  EXPECT_EQ(b.CertPath, certDir_ + "/fullchain.pem");
  EXPECT_EQ(b.KeyPath, certDir_ + "/privkey.pem");
  ASSERT_TRUE(b.Plan);
  // The binding carries the whole plan as JSON, equal to what the preview returned.
  EXPECT_EQ(*b.Plan, toJson(p));
  // The time of approval, here a day later than the plan's own CreatedAt.
  EXPECT_EQ(b.AuthorizedAt, now_);
  EXPECT_FALSE(b.Managed || b.Auto);

  // Approval creates the certificate directory with owner-only access but puts no certificate in
  // it.
  EXPECT_EQ(modeOf(certDir_), 0700u);
  EXPECT_FALSE(fs::exists(b.CertPath));
  EXPECT_EQ(readAll(nginx_.config()), config);
  EXPECT_EQ(readAll(nginxPlanPath(p.ID)), planFile);
}

TEST_F(PlanFlowTest, ApprovalRefusalsStoreNoBinding) {
  struct Case {
    const char* name;
    std::function<void(PlanFlowTest&, const NginxPlan&)> arrange;
    // A function because some messages name a path that is known only once the plan has been made.
    std::function<std::string(const NginxPlan&)> message;
  };
  auto fixed = [](std::string m) { return [m](const NginxPlan&) { return m; }; };
  // Builds a step that overwrites one top-level key of the stored plan. The returned lambda
  // captures by value because it runs long after this call; the inner one may use references since
  // it runs at once.
  auto edit = [](const char* key, std::string value) {
    return [key, value](PlanFlowTest& t, const NginxPlan& p) {
      t.editPlanFile(p.ID, [&](ordered_json& j) { j[key] = value; });
    };
  };
  const std::vector<Case> cases = {
      {"a day and a second later", [](PlanFlowTest& t, auto&) {
         // One second past the limit; the approval test above succeeds at exactly 24 hours.
         t.now_ += std::chrono::hours(24) + std::chrono::seconds(1);
       }, fixed(kPlanExpired)},
      {"an edited before", edit("before", "server {}\n"), fixed(kPlanIntegrity)},
      {"an edited after", edit("after", "server {}\n"), fixed(kPlanIntegrity)},
      {"an edited before hash", edit("beforeHash", std::string(64, '0')), fixed(kPlanIntegrity)},
      {"an edited after hash", edit("afterHash", std::string(64, '0')), fixed(kPlanIntegrity)},
      {"an after edited with its hash", [](PlanFlowTest& t, const NginxPlan& p) {
         // Text and hash agree in this case, so comparing those two would find nothing. The ID is
         // left as it was, and it was derived from the old text.
         const std::string after = p.After + "server { listen 81; }\n";
         t.editPlanFile(p.ID, [&](ordered_json& j) {
           j["after"] = after;
           j["afterHash"] = util::digestText(after);
         });
       }, fixed(kPlanIntegrity)},
      {"an edited configuration", [](PlanFlowTest& t, auto&) {
         // A trailing comment leaves nginx's behaviour unchanged, yet the text is no longer the
         // one the plan was made from, and that is enough to refuse.
         writeAll(t.nginx_.config(), readAll(t.nginx_.config()) + "# edited\n");
       }, fixed(kPlanConfigChanged)},
      {"an existing certificate", [](auto&, const NginxPlan& p) {
         fs::create_directories(platform::dirName(p.CertPath));
         writeAll(p.CertPath, "old");
       }, [](const NginxPlan& p) { return kPlanPathsInUse + p.CertPath; }},
      {"a dangling link at the key path", [](auto&, const NginxPlan& p) {
         fs::create_directories(platform::dirName(p.KeyPath));
         // The target does not exist, so a check that follows links would report the path as free.
         // The link itself must count as in use.
         fs::create_symlink("/nonexistent/key", p.KeyPath);
       }, [](const NginxPlan& p) { return kPlanPathsInUse + p.KeyPath; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last cases leave a file or a link in this directory, and it must be gone before the next
    // plan is approved.
    fs::remove_all(certDir_);
    const NginxPlan p = storedPlan();
    ASSERT_FALSE(p.ID.empty());
    c.arrange(*this, p);
    auto st = ApproveNginxHTTP(p.ID);
    ASSERT_FALSE(st);
    // p was taken before arrange ran, so the expected message uses the original paths even when
    // the stored file was edited.
    EXPECT_EQ(st.error().text(), c.message(p));
    EXPECT_THAT(bindings(), IsEmpty());
    // Takes back the jump of the expiry case, so later cases do not run with a clock a day ahead.
    now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  }
}

TEST_F(PlanFlowTest, ApprovalRefusesIdsAndPlansItCannotTrust) {
  // A plan ID is 32 lowercase hex digits. These are empty, too short, in upper case, ending in
  // "g", and a path. The ID becomes part of a file name, so the last one would lead out of
  // config/nginx-plans.
  for (const std::string id : {"", "0123456789abcdef", "0123456789ABCDEF0123456789ABCDEF",
                               "0123456789abcdef0123456789abcdeg", "../../../etc/passwd/aaaaaaaaaaa"}) {
    SCOPED_TRACE(id);
    auto st = ApproveNginxHTTP(id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), kPlanInvalidID);
  }
  // Well formed but never stored: this gets past the ID check and must be reported as not found,
  // not as invalid.
  auto missing = ApproveNginxHTTP("0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::isNotFound(missing.error())) << missing.error().text();

  // A configuration nginx refuses is not approved.
  const NginxPlan p = storedPlan();
  // Replaces the nginx run only after the plan is stored, so the preview works normally and the
  // failure hits the approval alone.
  auto broken = runNginxFunc.override(
      [](const NginxSettings&, const std::string&) -> Status { return fail("nginx -t failed"); });
  auto st = ApproveNginxHTTP(p.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "nginx -t failed");
  EXPECT_THAT(bindings(), IsEmpty());
  // A refused configuration must not leave an empty certificate directory behind.
  EXPECT_FALSE(fs::exists(certDir_));
}

TEST_F(PlanFlowTest, ApprovalRefusesACertificateDirectoryBehindALink) {
  fs::create_directories("real");
  // The link sits in the middle of the path, and "a" below it does not exist yet. The preview
  // accepts such a directory, as storedPlan shows; it is approval, which would create it, that
  // refuses.
  fs::create_directory_symlink(fs::current_path() / "real", "link");
  const NginxPlan p = storedPlan((fs::current_path() / "link" / "a").string());
  ASSERT_FALSE(p.ID.empty());

  auto st = ApproveNginxHTTP(p.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kPlanCertDirSymlink);
  EXPECT_THAT(bindings(), IsEmpty());
}

}  // namespace
}  // namespace korvane::nginx
