// How a task finds its nginx binding in each approval mode, and the form the
// task road receives, deployed against a running nginx.
#include "nginx/managed/binding_resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/approval.h"
#include "agent/deploy_errors.h"
#include "nginx/authorize_fixture.h"
#include "nginx/deploy/authorize.h"
#include "support/file_helpers.h"
#include "tx/tls_check.h"
#include "util/files.h"

namespace korvane::nginx {
namespace {

using korvane::testing::readAll;
using ::testing::HasSubstr;

// A port 80 block with no certificate directives; the tests look its site up with mode "http" and
// do not authorise it locally.
constexpr const char* kPlain = "server { listen 80; server_name plain.test; root html; }\n";

class BindingResolveTest : public testing::AuthorizeFixture {
 protected:
  // Sets the stored mode without the purge that switching to "local" does.
  void storeMode(const char* mode) { ASSERT_TRUE(config::SetConfig("", "approval_mode", mode)); }

  // The outcome has two layers: an error, or success with an optional that is empty when the
  // domain simply has no binding. That is why callers test both `b` and `*b` before they read a
  // binding, and print "none" when only the inner layer is empty.
  Result<std::optional<NginxBinding>> resolve(const std::string& domain, const std::string& id) {
    return resolveTaskNginxBinding(domain, id);
  }
};

// The same binding ID is resolved twice with a configuration change in between, so a binding kept
// from the first task would show up as stale paths.
TEST_F(BindingResolveTest, AutomaticBindingsAreDerivedAfreshAtEveryTask) {
  storeMode("auto");
  const NginxSite site = siteOf(scan(httpsBlock("a.test")), "a.test");
  auto first = resolve("a.test", site.BindingID);
  ASSERT_TRUE(first && *first) << (first ? "none" : first.error().text());
  EXPECT_TRUE((*first)->Auto);
  EXPECT_EQ((*first)->CertPath, files_.cert);

  // The site now names other files; the next task follows the live configuration.
  const auto moved = nginx_.writeCert("moved", cert_);
  // The rewritten block keeps the name a.test and only its certificate paths change. The ID taken
  // from the first scan must therefore still lead to this site, or the second resolve would fail.
  ASSERT_TRUE(nginx_.writeConfig("server {\n  listen 443 ssl;\n  server_name a.test;\n"
                                 "  ssl_certificate " + moved.cert + ";\n  ssl_certificate_key " +
                                 moved.key + ";\n}\n"));
  // Moving the clock separates the two tasks: AuthorizedAt can equal now_ below only if the second
  // resolve stamped the binding again.
  now_ += std::chrono::minutes(5);
  auto second = resolve("a.test", site.BindingID);
  ASSERT_TRUE(second && *second) << (second ? "none" : second.error().text());
  EXPECT_EQ((*second)->CertPath, moved.cert);
  EXPECT_EQ((*second)->KeyPath, moved.key);
  EXPECT_EQ((*second)->AuthorizedAt, now_);
  // The stored record must follow as well, not just the returned copy.
  EXPECT_EQ(bindings().at(site.BindingID).CertPath, moved.cert);
}

// A binding authorised locally takes precedence in auto mode and comes back unchanged. The clock
// moves on before the lookup so that a binding derived again would carry a later AuthorizedAt, and
// the JSON comparison covers the whole serialised record rather than a few fields.
TEST_F(BindingResolveTest, AutoModeKeepsALocalBinding) {
  const NginxSite site = siteOf(scan(httpsBlock("a.test")), "a.test");
  auto local = AuthorizeNginxBinding(site.BindingID, "", "", "", "127.0.0.1:8443");
  ASSERT_TRUE(local) << local.error().text();
  storeMode("auto");
  now_ += std::chrono::minutes(5);

  auto b = resolve("a.test", site.BindingID);
  ASSERT_TRUE(b && *b) << (b ? "none" : b.error().text());
  EXPECT_FALSE((*b)->Auto);
  EXPECT_EQ(toJson(**b), toJson(*local));
}

// Resolving once in auto mode leaves an automatic binding in the store, and storeMode keeps it
// there when the mode changes. Without that leftover there would be nothing to refuse. The empty
// ID then covers the lookup by domain, which must be refused just like the lookup by ID.
TEST_F(BindingResolveTest, LocalModeRefusesAutomaticBindings) {
  storeMode("auto");
  const NginxSite site = siteOf(scan(httpsBlock("a.test")), "a.test");
  ASSERT_TRUE(resolve("a.test", site.BindingID));
  storeMode("local");
  for (const std::string& id : {site.BindingID, std::string()}) {
    SCOPED_TRACE(id);
    auto b = resolve("a.test", id);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), kAutoBindingRefused);
  }
}

TEST_F(BindingResolveTest, LookupOutcomesWithoutAutomaticApproval) {
  // Both sites come from one scan, but only a.test is authorised below, so plain.test has a valid
  // scanned ID without a stored binding.
  const auto sites = scan(httpsBlock("a.test") + kPlain);
  const NginxSite a = siteOf(sites, "a.test");
  const NginxSite plain = siteOf(sites, "plain.test", "http");
  ASSERT_TRUE(AuthorizeNginxBinding(a.BindingID, "", "", "", ""));
  struct Case {
    std::string name, mode, domain, id;
    std::string want;   // error text; empty: no error
    std::string found;  // binding id found; empty: none
  };
  // Which error appears in auto mode depends on whether the ID already has a local binding.
  // plain.BindingID has none, so it reaches automatic approval and fails there with
  // kAutoWrongDomain; a.BindingID has one, so a different domain gives kBindingNotAuthorized.
  // Domains are compared with their case: "A.test" does not match a.test.
  const std::vector<Case> cases = {
      {"local, by domain", "local", "a.test", "", "", a.BindingID},
      {"local, by id", "local", "a.test", a.BindingID, "", a.BindingID},
      {"local, domain without binding", "local", "plain.test", "", "", ""},
      {"local, id of another domain", "local", "plain.test", a.BindingID,
       kBindingNotAuthorized, ""},
      {"local, domain in other case", "local", "A.test", a.BindingID, kBindingNotAuthorized, ""},
      {"auto, no id and no binding", "auto", "plain.test", "", "", ""},
      {"auto, scanned id of another domain", "auto", "a.test", plain.BindingID, kAutoWrongDomain,
       ""},
      {"auto, local id of another domain", "auto", "plain.test", a.BindingID,
       kBindingNotAuthorized, ""},
      {"auto, domain in other case, local binding", "auto", "A.test", a.BindingID,
       kBindingNotAuthorized, ""},
      {"other stored mode counts as local", "Auto", "plain.test", a.BindingID,
       kBindingNotAuthorized, ""},
  };
  // The cases share one store and run in order, which works only because none of them may add or
  // change a binding; the checks after the loop confirm that.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeMode(c.mode.c_str());
    auto b = resolve(c.domain, c.id);
    if (!c.want.empty()) {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().text(), c.want);
      continue;
    }
    ASSERT_TRUE(b) << b.error().text();
    // An empty optional is compared as "", so a case with an empty `found` demands success without
    // a binding.
    EXPECT_EQ(b->has_value() ? (*b)->ID : "", c.found);
  }
  EXPECT_EQ(bindings().size(), 1u);
  EXPECT_FALSE(bindings().at(a.BindingID).Auto);
}

// Calls the automatic approval directly, past the lookup that would find the local binding first.
// It must refuse by itself and leave the stored record as it was.
TEST_F(BindingResolveTest, AutomaticApprovalNeverReplacesALocalBinding) {
  const NginxSite site = siteOf(scan(httpsBlock("a.test")), "a.test");
  auto local = AuthorizeNginxBinding(site.BindingID, "", "", "", "");
  ASSERT_TRUE(local) << local.error().text();
  auto b = autoNginxBinding("A.test", site.BindingID);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), kBindingNotAuthorized);
  EXPECT_EQ(toJson(bindings().at(site.BindingID)), toJson(*local));
}

TEST_F(BindingResolveTest, TaskFormChecksSettingsAndDeploysManagedBindingsAsManagedSites) {
  storeMode("auto");
  const NginxSite plain = siteOf(scan(kPlain), "plain.test", "http");
  auto managed = resolveTaskBinding("plain.test", plain.BindingID);
  ASSERT_TRUE(managed && *managed) << (managed ? "none" : managed.error().text());
  EXPECT_TRUE((*managed)->Managed);
  EXPECT_TRUE((*managed)->validate());
  // The record carries only a domain, so the deployment has to stop at the certificate, before any
  // file could be written.
  db::Certificate record;
  record.Domain = "plain.test";
  auto deployed = (*managed)->deploy(record, false);
  ASSERT_FALSE(deployed);
  // The managed-site deployment itself refuses the record that holds no certificate.
  EXPECT_THAT(deployed.error().text(), ::testing::StartsWith("certificate_invalid: "));

  // Only the prefix is removed from the fixture's settings, which ties the validation error to
  // that one field.
  NginxBinding broken;
  broken.ID = "x";
  broken.Settings = settings_;
  broken.Settings.Prefix.clear();
  auto checked = taskNginxBinding(broken).validate();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(),
            "Windows Nginx requires --nginx-prefix set to its actual startup directory");
}

// Runs the whole path: scan, local authorisation, lookup, deployment, and a TLS check against the
// live server.
TEST_F(BindingResolveTest, LocallyAuthorizedBindingDeploysToTheRunningInstance) {
  const std::string servers = "server {\n  listen 127.0.0.1:@PORT0@ ssl;\n  server_name a.test;\n"
                              "  ssl_certificate " + files_.cert + ";\n  ssl_certificate_key " +
                              files_.key + ";\n}\n";
  ASSERT_TRUE(nginx_.start(servers));
  // The port is known only once nginx has started, so the address has to be set before the scan
  // and the authorisation use these settings.
  settings_.VerifyAddress = nginx_.verifyAddress();
  auto scanned = ScanNginxInstance(settings_);
  ASSERT_TRUE(scanned) << scanned.error().text();
  const NginxSite site = siteOf(scanned->sites, "a.test");
  ASSERT_TRUE(AuthorizeNginxBinding(site.BindingID, "", "", "", ""));
  storeMode("local");

  auto t = resolveTaskBinding("a.test", site.BindingID);
  ASSERT_TRUE(t && *t) << (t ? "none" : t.error().text());
  EXPECT_EQ((*t)->CertPath, files_.cert);
  ASSERT_TRUE((*t)->validate());

  const auto next = korvane::testing::makeLeaf({"a.test", "www.a.test"});
  // Domain and paths are copied from the resolved task form, so the new pair goes to the files
  // that the running configuration names.
  db::Certificate record;
  record.Domain = (*t)->Domain;
  record.CertPath = (*t)->CertPath;
  record.KeyPath = (*t)->KeyPath;
  record.CertSource = "mirvo";
  record.PublicKey = next.certPem;
  record.PrivateKey = next.keyPem;
  auto fp = (*t)->deploy(record, false);
  ASSERT_TRUE(fp) << fp.error().text();
  EXPECT_EQ(*fp, util::certificateFingerprint(next.der));
  EXPECT_EQ(readAll(files_.cert), next.certPem);
  // The file comparison above shows only what is on disk. The TLS check shows that the running
  // nginx has loaded the new certificate, which needs a reload.
  auto served = tx::verifyServedCertificate(settings_.VerifyAddress, "a.test", *fp);
  EXPECT_TRUE(served) << served.error().text();
}

}  // namespace
}  // namespace korvane::nginx
