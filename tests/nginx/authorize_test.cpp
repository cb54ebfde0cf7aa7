// Local authorisation, automatic approval and registration against a real
// nginx configuration scanned by nginx itself.
#include "nginx/deploy/authorize.h"

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nginx/authorize_fixture.h"
#include "nginx/discovery/block_facts.h"
#include "nginx/discovery/instance_identity.h"
#include "nginx/shell_digest.h"
#include "nginx/discovery/site_scan.h"
#include "support/file_helpers.h"

namespace korvane::nginx {
namespace {

namespace fs = std::filesystem;
using korvane::testing::readAll;
using korvane::testing::writeAll;
using ::testing::IsEmpty;

// Loads in nginx but has neither TLS nor a block for a.test. That makes it a neighbour the scan
// must keep apart, and the configuration left behind in the cases where the site was removed.
constexpr const char* kPlain = "server { listen 80; server_name plain.test; root html; }\n";
// Has the length of a real binding id, 32 hex digits, so what fails is the lookup in the scan and
// not the form of the id.
constexpr const char* kUnknownID = "0123456789abcdef0123456789abcdef";

// Each test scans a configuration, may then disturb the file, the clock or the registry, and
// checks both the answer and what the registry file holds afterwards.
class AuthorizeTest : public testing::AuthorizeFixture {
 protected:
  // Bindings made from a live site carry the resolved path of the configuration, so the expected
  // value is resolved as well. A binding under the registration id keeps settings_.Config as it
  // was given.
  std::string config() const { return fs::canonical(nginx_.config()).string(); }
  // Appending a comment line changes the bytes of the file but not what nginx serves, which shows
  // that the comparison covers the file and not just the sites in it.
  void appendToConfig(const std::string& text) const {
    writeAll(nginx_.config(), readAll(nginx_.config()) + text);
  }
};

// The four empty arguments override nothing, so binary, configuration, prefix and verification
// address come from the scan's registration.
TEST_F(AuthorizeTest, AuthorizesAnUnchangedHTTPSSiteWithoutTouchingItsConfiguration) {
  const NginxSite site = siteOf(scan(httpsBlock("a.test") + kPlain), "a.test");
  // Taken after the scan has written the file and before the authorisation, so the comparison at
  // the end covers the authorisation alone.
  const std::string before = readAll(nginx_.config());

  auto b = AuthorizeNginxBinding(site.BindingID, "", "", "", "");
  ASSERT_TRUE(b) << b.error().text();

  EXPECT_EQ(b->ID, site.BindingID);
  EXPECT_EQ(b->Domain, "a.test");
  EXPECT_EQ(b->InstanceID, nginxInstanceID(settings_));
  EXPECT_EQ(b->Mode, "https");
  EXPECT_EQ(b->ConfigPath, config());
  EXPECT_EQ(b->Settings.VerifyAddress, settings_.VerifyAddress);
  EXPECT_EQ(b->CertPath, files_.cert);
  EXPECT_EQ(b->KeyPath, files_.key);
  EXPECT_EQ(b->AuthorizedAt, now_);
  EXPECT_FALSE(b->Managed);
  EXPECT_FALSE(b->Auto);
  EXPECT_FALSE(b->Plan);
  auto stored = bindings();
  ASSERT_EQ(stored.size(), 1u);
  // Compares the whole binding through its JSON form, so a field lost on the way to the registry
  // file and back shows up even if it is not checked above.
  EXPECT_EQ(toJson(stored.at(site.BindingID)), toJson(*b));
  EXPECT_EQ(readAll(nginx_.config()), before);
}

// Binary, configuration and prefix may be repeated but not changed, while a new verification
// address is taken over and remembered.
TEST_F(AuthorizeTest, OnlyTheVerificationAddressMayDifferFromTheScan) {
  const NginxSite site = siteOf(scan(httpsBlock("a.test")), "a.test");
  struct Case {
    std::string name, binary, config, prefix, verify;
    std::string want;  // empty: accepted
    std::string verifyAfter;
  };
  const std::vector<Case> cases = {
      {"scanned values repeated", settings_.Binary, settings_.Config, settings_.Prefix, "", "",
       settings_.VerifyAddress},
      {"new address", "", "", "", "127.0.0.2:8443", "", "127.0.0.2:8443"},
      // The authorisation registered the instance with the address it was given.
      {"no override after that", "", "", "", "", "", "127.0.0.2:8443"},
      {"other binary", "/usr/bin/nginx", "", "", "", kOtherInstance, ""},
      {"other configuration", "", nginx_.config() + ".copy", "", "", kOtherInstance, ""},
      {"prefix spelled differently", "", "", settings_.Prefix + "/", "", kOtherInstance, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = AuthorizeNginxBinding(site.BindingID, c.binary, c.config, c.prefix, c.verify);
    if (!c.want.empty()) {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().text(), c.want);
      continue;
    }
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->Settings.VerifyAddress, c.verifyAfter);
    // Reads the registry again, so the address is checked as stored and not only as returned.
    EXPECT_EQ(bindings().at(site.BindingID).Settings.VerifyAddress, c.verifyAfter);
  }
}

// The scan is stamped with now_, so moving now_ sets its age. At 24 h and 1 s it is refused; one
// second back it is exactly 24 h old and passes.
TEST_F(AuthorizeTest, ScanOfExactly24HoursIsTheOldestAccepted) {
  const NginxSite site = siteOf(scan(httpsBlock("a.test")), "a.test");
  now_ += std::chrono::hours(24) + std::chrono::seconds(1);
  auto old = AuthorizeNginxBinding(site.BindingID, "", "", "", "");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text(), kScanTooOld);

  // The same scan is used again, so this also shows that the refusal did not discard it.
  now_ -= std::chrono::seconds(1);
  auto b = AuthorizeNginxBinding(site.BindingID, "", "", "", "");
  EXPECT_TRUE(b) << b.error().text();
}

TEST_F(AuthorizeTest, RefusalsLeaveNoBinding) {
  // A second valid pair for the same name under other file names. Put into one server block with
  // the first, it leaves no single pair to deploy to.
  const auto other = nginx_.writeCert("other", korvane::testing::makeLeaf({"a.test"}));
  // The link leads to the real key, so nginx can load the configuration and the scan succeeds.
  // Only the authorisation objects to it.
  fs::create_symlink(files_.key, nginx_.path("certs/link.key"));
  // With a variable in the path nginx picks the certificate at each handshake, so the
  // configuration loads although no file of that literal name exists.
  const std::string variable = "server {\n  listen 443 ssl;\n  server_name v.test;\n"
                               "  ssl_certificate " + nginx_.path("certs/$ssl_server_name.crt") +
                               ";\n  ssl_certificate_key " + files_.key + ";\n}\n";
  const std::string linked = "server {\n  listen 443 ssl;\n  server_name l.test;\n"
                             "  ssl_certificate " + files_.cert + ";\n  ssl_certificate_key " +
                             nginx_.path("certs/link.key") + ";\n}\n";
  struct Case {
    std::string name, servers, domain, mode;
    // Runs between the scan and the authorisation, for cases where the scan has to succeed first
    // and the state changes afterwards.
    std::function<void()> afterScan;
    std::string want;
    std::string id;  // empty: the site's own
  };
  // The lambdas change shared state, and the loop below sets the clock, the configuration and the
  // registered instance up again for the next row. The wanted texts tell similar refusals apart:
  // an edited file gives kChangedSinceScan, while a block that is gone gives kNotLive.
  const std::vector<Case> cases = {
      {"unknown id", httpsBlock("a.test"), "a.test", "https", {}, kScanNotFound, kUnknownID},
      {"scan older than 24 h", httpsBlock("a.test"), "a.test", "https",
       [&] { now_ += std::chrono::hours(25); }, kScanTooOld},
      {"instance gone", httpsBlock("a.test"), "a.test", "https",
       [] {
         ASSERT_TRUE(updateNginxRegistry([](nginxRegistry& r) -> Status {
           r.Instances.clear();
           return {};
         }));
       },
       kScanInstanceMissing},
      {"registered settings invalid", httpsBlock("a.test"), "a.test", "https",
       [] {
         ASSERT_TRUE(updateNginxRegistry([](nginxRegistry& r) -> Status {
           for (auto& [id, s] : r.Instances) s.VerifyAddress = "192.0.2.1:443";
           return {};
         }));
       },
       "TLS verification must use a local loopback IP:port"},
      {"plain HTTP", kPlain, "plain.test", "http", {}, kHTTPSite},
      {"redirect only",
       "server { listen 80; server_name r.test; return 301 https://$host$request_uri; }\n",
       "r.test", "redirect", {}, std::string(kNotAuthorizablePrefix) + kReasonRedirectOnly},
      {"two certificate pairs",
       httpsBlock("a.test", "  ssl_certificate " + other.cert + ";\n  ssl_certificate_key " +
                                other.key + ";\n"),
       "a.test", "https", {}, std::string(kNotAuthorizablePrefix) + kReasonManyCertPairs},
      {"second HTTPS block of the domain", httpsBlock("a.test") + httpsBlock("a.test b.test"),
       "a.test", "https", {}, kAmbiguousDomain},
      {"site removed", httpsBlock("a.test"), "a.test", "https",
       [&] { ASSERT_TRUE(nginx_.writeConfig(kPlain)); }, kNotLive},
      {"file edited", httpsBlock("a.test"), "a.test", "https",
       [&] { appendToConfig("# edited\n"); }, kChangedSinceScan},
      {"nginx variable in the path", variable, "v.test", "https", {}, kUnresolvedPaths},
      {"key is a link", linked, "l.test", "https", {},
       "safe deployment requires a regular file, symlink targets must be registered "
       "explicitly: " + nginx_.path("certs/link.key")},
  };
  const platform::TimePoint start = now_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the 25 hours that one of the cases adds, so every case scans at the same time.
    now_ = start;
    // Scanning anew also registers the instance again. The row after "instance gone" relies on
    // that, since it alters the registered settings and would otherwise find none.
    const NginxSite site = siteOf(scan(c.servers), c.domain, c.mode);
    if (c.afterScan) c.afterScan();
    auto b = AuthorizeNginxBinding(c.id.empty() ? site.BindingID : c.id, "", "", "", "");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), c.want);
    // The registry lives on through the loop, so a binding written by one case would fail this
    // check at once, under that case's name.
    EXPECT_THAT(bindings(), IsEmpty());
  }
}

// authorizeNginxBindingWith takes the discovery step as an argument, which lets a case act at a
// moment that cannot be hit from outside: after the rescan but before the final read of the file.
TEST_F(AuthorizeTest, LiveConfigurationIsCheckedAgainAfterTheRescan) {
  const NginxSite site = siteOf(scan(httpsBlock("a.test")), "a.test");
  struct Case {
    std::string name;
    NginxDiscover discover;
    std::string want;
  };
  // The first row discovers the sites and edits the file only then, so the rescan matches and the
  // last read does not. Its edit stays in place, as nothing rewrites the file between rows; the
  // second row therefore runs on a changed file and expects the duplicate id to be reported first.
  const std::vector<Case> cases = {
      {"edited between rescan and final read",
       [&](const NginxSettings& s) -> Result<std::vector<NginxSite>> {
         auto sites = DiscoverNginx(s);
         appendToConfig("# edited\n");
         return sites;
       },
       kChangedBeforeAuthorize},
      {"the id twice in the live configuration",
       [&](const NginxSettings& s) -> Result<std::vector<NginxSite>> {
         auto sites = DiscoverNginx(s);
         // Repeats a site that really is live, so the two entries agree in everything including
         // the id. A failed discovery is passed on as it is.
         if (sites) sites->push_back(sites->front());
         return sites;
       },
       kDuplicateLive},
      {"rescan fails",
       [](const NginxSettings&) -> Result<std::vector<NginxSite>> { return fail("nginx -T failed"); },
       "nginx -T failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = authorizeNginxBindingWith(site.BindingID, c.discover, "", "", "", "");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), c.want);
    EXPECT_THAT(bindings(), IsEmpty());
  }
}

// Goes by the live configuration for an HTTPS site and for a plain HTTP one, from the same scan.
TEST_F(AuthorizeTest, AutomaticApprovalFollowsTheLiveSite) {
  const auto sites = scan(httpsBlock("a.test") + kPlain);
  // Automatic approval has no age limit.
  now_ += std::chrono::hours(48);

  const NginxSite https = siteOf(sites, "a.test");
  // The domain of the task is matched without regard to case: "A.Test" finds the site a.test, and
  // the binding holds the lower-case name.
  auto b = autoNginxBinding("A.Test", https.BindingID);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->Domain, "a.test");
  EXPECT_EQ(b->Mode, "https");
  EXPECT_EQ(b->CertPath, files_.cert);
  EXPECT_EQ(b->KeyPath, files_.key);
  EXPECT_EQ(b->ConfigPath, config());
  EXPECT_EQ(b->AuthorizedAt, now_);
  EXPECT_TRUE(b->Auto);
  EXPECT_FALSE(b->Managed);

  const NginxSite plain = siteOf(sites, "plain.test", "http");
  // A plain HTTP site has no certificate files to point at, so its binding is marked Managed and
  // both paths stay empty. Local authorisation refuses the same kind of site with kHTTPSite.
  auto m = autoNginxBinding("plain.test", plain.BindingID);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Mode, "http");
  EXPECT_TRUE(m->Managed);
  EXPECT_TRUE(m->Auto);
  EXPECT_EQ(m->CertPath, "");
  EXPECT_EQ(m->KeyPath, "");

  auto stored = bindings();
  // The second approval adds to the registry under its own id and must leave the first binding as
  // it was.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(toJson(stored.at(https.BindingID)), toJson(*b));
  EXPECT_EQ(toJson(stored.at(plain.BindingID)), toJson(*m));
}

TEST_F(AuthorizeTest, AutomaticApprovalRefusals) {
  const std::string variable = "server {\n  listen 443 ssl;\n  server_name v.test;\n"
                               "  ssl_certificate " + nginx_.path("certs/$ssl_server_name.crt") +
                               ";\n  ssl_certificate_key " + files_.key + ";\n}\n";
  struct Case {
    // siteDomain and mode choose the scanned site, while taskDomain is the name the approval is
    // asked for. They differ only in the "other domain" row.
    std::string name, servers, siteDomain, mode, taskDomain;
    std::function<void()> afterScan;
    std::string want;
    std::string id;  // empty: the site's own
  };
  // The id "../x" is refused for its form, before any site is looked up. The block that returns
  // 200 by itself listens on port 80 like a deployable site, but has no place for a managed
  // include.
  const std::vector<Case> cases = {
      {"other domain", httpsBlock("a.test"), "a.test", "https", "b.test", {}, kAutoWrongDomain},
      {"malformed id", httpsBlock("a.test"), "a.test", "https", "a.test", {}, kInvalidBindingID,
       "../x"},
      {"custom port", "server { listen 8080; server_name c.test; }\n", "c.test", "http", "c.test",
       {}, std::string(kAutoNotDeployable) + kReasonCustomListen},
      {"redirect", "server { listen 80; server_name r.test; return 301 https://$host; }\n",
       "r.test", "redirect", "r.test", {}, std::string(kAutoNotDeployable) + kReasonRedirectOnly},
      {"answers by itself", "server { listen 80; server_name o.test; return 200 ok; }\n", "o.test",
       "http", "o.test", {}, kAutoNoManagedInclude},
      {"nginx variable in the path", variable, "v.test", "https", "v.test", {},
       kAutoUnresolvedPaths},
      {"site removed", httpsBlock("a.test"), "a.test", "https", "a.test",
       [&] { ASSERT_TRUE(nginx_.writeConfig(kPlain)); }, kSiteGone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NginxSite site = siteOf(scan(c.servers), c.siteDomain, c.mode);
    if (c.afterScan) c.afterScan();
    auto b = autoNginxBinding(c.taskDomain, c.id.empty() ? site.BindingID : c.id);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), c.want);
    EXPECT_THAT(bindings(), IsEmpty());
  }
}

// The domain and both paths match a live block, so the binding gets the id the scan gave that
// site. Settings, certificate record and binding are each read back from where they are kept.
TEST_F(AuthorizeTest, RegistersALiveSiteWithItsOwnId) {
  const NginxSite site = siteOf(scan(httpsBlock("a.test")), "a.test");
  ASSERT_TRUE(RegisterNginxSite("a.test", files_.cert, files_.key, settings_));

  auto section = nginxSettings("a.test");
  ASSERT_TRUE(section) << section.error().text();
  EXPECT_TRUE(section->enabled);
  EXPECT_EQ(section->settings.Binary, settings_.Binary);
  EXPECT_EQ(section->settings.Config, settings_.Config);
  EXPECT_EQ(section->settings.Prefix, settings_.Prefix);
  EXPECT_EQ(section->settings.VerifyAddress, settings_.VerifyAddress);

  auto record = db::GetCertificateWrapper("a.test");
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->Status, "待签发");
  EXPECT_EQ(record->CertSource, "mirvo");
  EXPECT_EQ(record->CertPath, files_.cert);
  EXPECT_EQ(record->KeyPath, files_.key);
  // The record holds the contents of both files, not just their paths.
  EXPECT_EQ(record->PublicKey, readAll(files_.cert));
  EXPECT_EQ(record->PrivateKey, readAll(files_.key));
  // The factory's leaf is valid from an hour before now for 90 days.
  EXPECT_EQ(record->CreateTime, platform::unixNow() - 3600);
  EXPECT_EQ(record->ExpireTime, platform::unixNow() + 90 * 24 * 3600);

  auto stored = bindings();
  ASSERT_EQ(stored.size(), 1u);
  // The size asserted above is what makes begin() valid to dereference here.
  const NginxBinding& b = stored.begin()->second;
  EXPECT_EQ(b.ID, site.BindingID);
  EXPECT_EQ(b.ConfigPath, config());
  EXPECT_EQ(b.Mode, "https");
  EXPECT_EQ(b.CertPath, files_.cert);
  EXPECT_FALSE(b.Auto);
  // Only the owner may read or write the registry file. The path is relative and resolves inside
  // the test's own working directory.
  EXPECT_EQ(korvane::testing::modeOf("config/nginx-bindings.json"), 0600u);
}

// b.test has no block in the live configuration, so there is no site id to take over and the id is
// derived from the registration itself.
TEST_F(AuthorizeTest, RegistrationOfAnotherDomainClearsItsRecordAndUsesTheRegistrationId) {
  ASSERT_TRUE(nginx_.writeConfig(httpsBlock("a.test")));
  // Every field gets a value that differs from what the registration should leave, so one that is
  // not reset can be seen.
  db::Certificate old;
  old.Domain = "b.test";
  old.Status = "有效";
  old.PublicKey = "old chain";
  old.PrivateKey = "old key";
  old.CreateTime = 1;
  old.ExpireTime = 2;
  old.CertSource = "west";
  ASSERT_TRUE(db::AddCertificateToDBWrapper(old));

  ASSERT_TRUE(RegisterNginxSite("b.test", files_.cert, files_.key, settings_));

  auto all = db::GetAllCertificatesWrapper();
  ASSERT_TRUE(all) << all.error().text();
  // One record means the old one was replaced and no second one was added beside it.
  ASSERT_EQ(all->size(), 1u);
  const db::Certificate& r = all->front();
  EXPECT_EQ(r.Domain, "b.test");
  EXPECT_EQ(r.Status, "待签发");
  EXPECT_EQ(r.CertSource, "mirvo");
  // The files given are valid, yet their contents are not copied as they are for a.test: chain,
  // key and both times are emptied.
  EXPECT_EQ(r.PublicKey, "");
  EXPECT_EQ(r.PrivateKey, "");
  EXPECT_EQ(r.CreateTime, 0);
  EXPECT_EQ(r.ExpireTime, 0);

  // Works the id out a second time, apart from registrationBindingID: the digest of instance id,
  // domain, certificate path and key path, cut to 32 characters. The doubled backslash passes the
  // two characters \0 on to the format, where a single one would end the C++ string early.
  const std::string id =
      testing::shellDigest("%s\\0%s\\0%s\\0%s",
                           {nginxInstanceID(settings_), "b.test", files_.cert, files_.key})
          .substr(0, 32);
  EXPECT_EQ(registrationBindingID(settings_, "b.test", files_.cert, files_.key), id);
  auto stored = bindings();
  ASSERT_EQ(stored.count(id), 1u);
  EXPECT_EQ(stored.at(id).ConfigPath, settings_.Config);
  EXPECT_EQ(stored.at(id).Domain, "b.test");
}

// A refused registration must leave no trace in any of the three places it writes: configuration
// file, registry and certificate store.
TEST_F(AuthorizeTest, RegistrationRefusalsWriteNothing) {
  struct Case {
    std::string name, domain, cert, key;
    std::function<void()> before;
    std::string want;  // empty: any error
  };
  // Most rows break one argument of a registration that would otherwise succeed. The row with the
  // line break shows why the domain is checked so strictly: written out as it is, it would add a
  // line "enabled=true" of its own to the configuration file.
  const std::vector<Case> cases = {
      {"empty domain", "", files_.cert, files_.key, {}, kInvalidDomain},
      {"slash", "a/b.test", files_.cert, files_.key, {}, kInvalidDomain},
      {"backslash", "a\\b.test", files_.cert, files_.key, {}, kInvalidDomain},
      {"bracket", "[a.test]", files_.cert, files_.key, {}, kInvalidDomain},
      {"blank", "a .test", files_.cert, files_.key, {}, kInvalidDomain},
      {"tab", "a\t.test", files_.cert, files_.key, {}, kInvalidDomain},
      {"line break", "a.test\nenabled=true", files_.cert, files_.key, {}, kInvalidDomain},
      {"carriage return", "a.test\r", files_.cert, files_.key, {}, kInvalidDomain},
      {"no prefix", "a.test", files_.cert, files_.key, [&] { settings_.Prefix.clear(); },
       "Windows Nginx requires --nginx-prefix set to its actual startup directory"},
      {"relative certificate", "a.test", "certs/a.crt", files_.key, {},
       "certificate paths must be absolute"},
      {"missing key", "a.test", files_.cert, files_.key + ".missing", {}, ""},
      // A link to what is no file has nothing to offer in its place.
      {"link to a directory", "a.test", nginx_.path("certs-link"), files_.key,
       [&] { fs::create_symlink(nginx_.path("certs"), nginx_.path("certs-link")); },
       "safe deployment requires a regular file, symlink targets must be registered "
       "explicitly: " + nginx_.path("certs-link")},
      {"configuration test fails", "a.test", files_.cert, files_.key,
       [&] { ASSERT_TRUE(nginx_.writeConfig("server { listen 443 ssl; server_name a.test; }\n")); },
       ""},
  };
  // The "no prefix" case clears settings_.Prefix, so the untouched settings are kept here and put
  // back before every case.
  const NginxSettings original = settings_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_ = original;
    // Restores the file too, because the last case leaves a TLS block without a certificate, which
    // nginx rejects.
    ASSERT_TRUE(nginx_.writeConfig(httpsBlock("a.test")));
    if (c.before) c.before();
    // Reads settings_ only now, after the case's own preparation, so the cleared prefix is what
    // gets passed.
    auto st = RegisterNginxSite(c.domain, c.cert, c.key, settings_);
    ASSERT_FALSE(st);
    if (!c.want.empty()) {
      EXPECT_EQ(st.error().text(), c.want);
    }
    EXPECT_THAT(readAll(config::kConfigFile), ::testing::Not(::testing::HasSubstr("nginx:")));
    EXPECT_THAT(bindings(), IsEmpty());
  }
  // One look after the loop covers all cases, since nothing in between removes records.
  auto all = db::GetAllCertificatesWrapper();
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_THAT(*all, IsEmpty());
}

}  // namespace
}  // namespace korvane::nginx
