// Server-block analysis: modes, reasons, HTTP-01 eligibility, names, paths,
// managed includes and listen addresses, over configuration text.
#include "nginx/discovery/block_facts.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nginx/discovery/instance_identity.h"
#include "nginx/discovery/managed_layout.h"
#include "nginx/discovery/scan_support.h"
#include "nginx/discovery/site_scan.h"
#include "support/cert_factory.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace korvane::nginx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Most tests here analyse text passed in memory, so these paths serve as input for resolving names
// and computing IDs.
const NginxSettings kSettings{"/opt/nginx/sbin/nginx", "/opt/nginx/conf/nginx.conf", "/opt/nginx",
                              "127.0.0.1:443"};
constexpr const char* kPath = "/opt/nginx/conf/site.conf";
// Lies in the managed folder beside the main configuration and has a name of 16 lowercase hex
// digits, the form that is recognised as a managed include.
constexpr const char* kSnippet = "/opt/nginx/conf/brisval/sites/0123456789abcdef.conf";

// A parse failure is reported here and yields an empty list, so a caller's size assertion stops
// the test before it indexes into missing sites.
std::vector<NginxSite> scan(const std::string& text, const NginxSettings& s = kSettings) {
  auto sites = sitesFromNginxSource(s, kPath, text);
  EXPECT_TRUE(sites.has_value()) << sites.error().text();
  return sites.value_or(std::vector<NginxSite>{});
}

// The closing brace is followed by exactly one LF; the BlockEnd check below counts on that.
std::string block(const std::string& body) { return "server {\n" + body + "\n}\n"; }

struct BlockCase {
  std::string name, body;
  std::string mode, reason;
  bool eligible;
};

// Mode, reason and eligibility are checked separately because they do not imply each other: a
// block can be ineligible with an empty reason, as "tls only" is.
TEST(BlockFactsTest, ModeReasonAndEligibility) {
  // A block without `listen` counts as port 80, nginx's usual default, and stays eligible. TLS
  // decides the mode before a redirect does, so an ssl block that only returns 301 is still
  // "https". A `return` beside `root` is no longer "redirect", yet it still costs eligibility, as
  // does `return 200`. When several reasons apply the order matters: the custom port is reported
  // ahead of the include.
  const std::vector<BlockCase> cases = {
      {"plain", "listen 80; server_name a.test;", "http", "", true},
      {"no listen", "server_name a.test;", "http", "", true},
      {"tls only", "listen 443 ssl; server_name a.test; ssl_certificate /c/a.pem; "
                   "ssl_certificate_key /c/a.key;", "https", "", false},
      {"tls and 80", "listen 80; listen 443 ssl; server_name a.test; ssl_certificate /c/a.pem; "
                     "ssl_certificate_key /c/a.key;", "https", "", true},
      {"ssl word among others", "listen 127.0.0.1:8443 http2 ssl; server_name a.test;", "https", "",
       false},
      {"custom port", "listen 8080; server_name a.test;", "http", kReasonCustomListen, false},
      {"bound address", "listen 10.0.0.1:80; server_name a.test;", "http", kReasonCustomListen,
       false},
      {"custom port beats include", "listen 8080; server_name a.test; include common.conf;", "http",
       kReasonCustomListen, false},
      {"redirect only", "server_name a.test; listen 80; return 301 https://$host$request_uri;",
       "redirect", kReasonRedirectOnly, false},
      {"redirect with root", "server_name a.test; listen 80; return 301 https://$host; root html;",
       "http", "", false},
      {"return 200 is no redirect", "server_name a.test; listen 80; return 200 ok;", "http", "",
       false},
      {"rewrite to scheme", "listen 80; server_name a.test; rewrite ^ $scheme://b.test;", "http", "",
       false},
      {"rewrite permanent", "listen 80; server_name a.test; rewrite ^/x /y permanent;", "http", "",
       false},
      {"internal rewrite", "listen 80; server_name a.test; rewrite ^/x /y last;", "http", "", true},
      {"https redirect block", "listen 443 ssl; server_name a.test; return 301 https://b.test;",
       "https", "", false},
      {"two certificates", "listen 443 ssl; server_name a.test; ssl_certificate /c/a.pem; "
                           "ssl_certificate /c/b.pem; ssl_certificate_key /c/a.key;",
       "https", kReasonManyCertPairs, false},
      {"server include", "listen 80; server_name a.test; include conf.d/common.conf;", "http",
       kReasonServerInclude, false},
      {"managed include", "listen 80; server_name a.test; include " + std::string(kSnippet) + ";",
       "http", "", true},
      {"managed include in redirect", "listen 80; server_name a.test; include " +
                                          std::string(kSnippet) + "; return 302 https://a.test;",
       "redirect", kReasonRedirectOnly, false},
  };
  for (const auto& c : cases) {
    auto sites = scan(block(c.body));
    ASSERT_EQ(sites.size(), 1u) << c.name;
    EXPECT_EQ(sites[0].Mode, c.mode) << c.name;
    EXPECT_EQ(sites[0].Reason, c.reason) << c.name;
    EXPECT_EQ(sites[0].AcmeHTTPEligible, c.eligible) << c.name;
  }
}

TEST(BlockFactsTest, OneSitePerUsableNameWithDistinctBindingIDs) {
  const std::string text = block("listen 80; server_name Shop.A.TEST www.a.test _;");
  auto sites = scan(text);
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites[0].Domain, "shop.a.test");
  EXPECT_EQ(sites[1].Domain, "www.a.test");
  EXPECT_THAT(sites[0].ServerNames, ElementsAre("Shop.A.TEST", "www.a.test", "_"));
  const std::string instance = nginxInstanceID(kSettings);
  EXPECT_EQ(sites[0].BindingID, nginxSiteBindingID(instance, kPath, 1, "Shop.A.TEST"));
  EXPECT_EQ(sites[1].BindingID, nginxSiteBindingID(instance, kPath, 1, "www.a.test"));
  EXPECT_NE(sites[0].BindingID, sites[1].BindingID);
  // Sites from one block share its BlockID, which depends on the instance, the file and the
  // block's number counted from 1, but not on the name.
  EXPECT_EQ(sites[0].BlockID, sites[1].BlockID);
  EXPECT_EQ(sites[0].BlockID, nginxBlockID(instance, kPath, 1));
  EXPECT_EQ(sites[0].InstanceID, instance);
  EXPECT_EQ(sites[0].ConfigPath, kPath);
  EXPECT_EQ(sites[0].SourceHash, util::digestText(text));
  // The positions are byte offsets into the scanned text.
  EXPECT_EQ(text.substr(static_cast<size_t>(sites[0].BlockStart), 6), "server");
  EXPECT_EQ(text[static_cast<size_t>(sites[0].BlockOpen)], '{');
  // BlockEnd is exclusive. In a text of n bytes the closing brace is at n-2 and the LF at n-1, so
  // the end offset is n-1.
  EXPECT_EQ(static_cast<size_t>(sites[0].BlockEnd), text.size() - 1);  // before the last LF
}

TEST(BlockFactsTest, NamesThatGiveNoSite) {
  struct Case {
    std::string names;
    std::vector<std::string> domains;
  };
  // Regular expressions, "*." wildcards, addresses, variables, localhost and the empty name are
  // dropped, as are names with a slash, a space or a quote. A leading dot is accepted and stays in
  // the domain. One unusable name does not affect its neighbours: a.test survives at the end of
  // the third list.
  const std::vector<Case> cases = {
      {R"(~^(www\.)?a\.test$ *.a.test)", {}},
      {".a.test", {".a.test"}},
      {"localhost 10.0.0.1 [::1]:80 \"\" $host a.test", {"a.test"}},
      {R"(a/b.test "a b.test" "it's.test")", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> domains;
    for (const auto& s : scan(block("listen 80; server_name " + c.names + ";")))
      domains.push_back(s.Domain);
    EXPECT_EQ(domains, c.domains) << c.names;
  }
}

// Only `server` blocks directly inside `http` are numbered here. The one in `stream` and the
// `server` line in `upstream` take no number; had the stream block counted, h.test would be number
// 3 instead of 2.
TEST(BlockFactsTest, BlocksOutsideHTTPGiveNoSitesButNumberStaysInFile) {
  const std::string text =
      "stream { server { listen 12345; server_name s.test; } }\n"
      "http {\n upstream u { server 127.0.0.1:1; }\n"
      " server { listen 80; server_name _; }\n"
      " server { listen 80; server_name h.test; }\n}\n";
  auto sites = scan(text);
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].Domain, "h.test");
  // The nameless block still used up number 1.
  EXPECT_EQ(sites[0].BlockID, nginxBlockID(sites[0].InstanceID, kPath, 2));
}

TEST(BlockFactsTest, ListenFlagsAndPaths) {
  // Port 443 sets ListensTLS even without the `ssl` word. The relative certificate path is
  // resolved against the folder of the main configuration, /opt/nginx/conf, and the absolute key
  // path is normalised: /etc/ssl/../keys//a.key becomes /etc/keys/a.key.
  auto sites = scan(block(
      "listen [::]:80; listen 443; server_name a.test; ssl_certificate certs/a.pem; "
      "ssl_certificate_key /etc/ssl/../keys//a.key;"));
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_TRUE(sites[0].ListensIPv6);
  EXPECT_TRUE(sites[0].ListensTLS);
  EXPECT_THAT(sites[0].Listens, ElementsAre("[::]:80", "443"));
  EXPECT_EQ(sites[0].CertPath, "/opt/nginx/conf/certs/a.pem");
  EXPECT_EQ(sites[0].KeyPath, "/etc/keys/a.key");

  // With a relative main configuration there is no absolute folder to resolve against, so the
  // certificate path is left empty rather than guessed.
  NginxSettings relative = kSettings;
  relative.Config = "conf/nginx.conf";
  auto rel = scan(block("listen 443 ssl; server_name a.test; ssl_certificate certs/a.pem;"),
                  relative);
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0].CertPath, "");
}

// File names are case-sensitive here: another casing is another directory.
TEST(BlockFactsTest, ManagedIncludeIsRecognisedInItsExactDirectoryOnly) {
  struct Case {
    std::string arg;
    bool managed;
  };
  // The file name must be 16 or 32 lowercase hex digits plus ".conf"; 15 digits or uppercase ones
  // fail. The argument must be the full path, so the relative spelling of the same file is not
  // recognised.
  const std::vector<Case> cases = {
      {kSnippet, true},
      {"/OPT/NGINX/conf/Brisval/sites/0123456789abcdef.conf", false},
      {"/opt/nginx/conf/brisval/Sites/0123456789abcdef.conf", false},
      {"/opt/nginx/conf/brisval/sites/0123456789abcdef0123456789abcdef.conf", true},
      {"/opt/nginx/conf/brisval/sites/0123456789ABCDEF.conf", false},
      {"/opt/nginx/conf/brisval/sites/0123456789abcde.conf", false},
      {"/opt/nginx/conf/brisval/0123456789abcdef.conf", false},
      {"brisval/sites/0123456789abcdef.conf", false},
  };
  const std::string sitesDir = "/opt/nginx/conf/brisval/sites";
  for (const auto& c : cases) EXPECT_EQ(isManagedInclude(sitesDir, c.arg), c.managed) << c.arg;

  // The same recognition must reach the scanned site, which also records the include path as its
  // snippet.
  auto sites = scan(block("listen 80; server_name a.test; include " + std::string(kSnippet) + ";"));
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_TRUE(sites[0].Managed);
  EXPECT_TRUE(sites[0].AcmeHTTP);
  EXPECT_EQ(sites[0].ManagedSnippet, kSnippet);

  // Without a prefix the managed folder is placed beside the main configuration. With one it is
  // found under the prefix's conf folder; for these settings both ways give the same path.
  NginxSettings noPrefix = kSettings;
  noPrefix.Prefix = "";
  EXPECT_EQ(nginxManagedDir(noPrefix), "/opt/nginx/conf/brisval");
  EXPECT_EQ(nginxManagedDir(kSettings), "/opt/nginx/conf/brisval");
}

// When an HTTPS block serves the same name, the HTTP block loses its eligibility and gets
// kReasonHTTPSExists.
TEST(BlockFactsTest, HTTPBlockLosesEligibilityToHTTPSBlockOfSameName) {
  struct Case {
    std::string name, httpsBlock;
    bool conflict;
  };
  // Names are matched without regard to case, so "A.test" conflicts with a.test. Listening on 443
  // is enough for a conflict, even with no certificate in the block.
  const std::vector<Case> cases = {
      {"https block", "listen 443 ssl; server_name A.test; ssl_certificate /c/a.pem;", true},
      {"443 without certificate", "listen 443; server_name a.test;", true},
      {"other name", "listen 443 ssl; server_name b.test;", false},
      {"plain block", "listen 80; server_name a.test; root html;", false},
  };
  for (const auto& c : cases) {
    auto sites = scan(block("listen 80; server_name a.test;") + block(c.httpsBlock));
    ASSERT_EQ(sites.size(), 2u) << c.name;
    EXPECT_EQ(sites[0].Reason, c.conflict ? kReasonHTTPSExists : "") << c.name;
    EXPECT_EQ(sites[0].AcmeHTTPEligible, !c.conflict) << c.name;
  }

  // Across files of one instance.
  dumpedFile plain{"", "/opt/nginx/conf/a.conf", block("listen 80; server_name a.test;")};
  // The HTTPS block sits in another file that comes later in the list, so the conflict can be
  // found only once the sites of all files are known.
  dumpedFile tls{"", "/opt/nginx/conf/b.conf", block("listen 443 ssl; server_name a.test;")};
  auto both = sitesFromNginxFiles(kSettings, {plain, tls});
  ASSERT_EQ(both.sites.size(), 2u);
  EXPECT_EQ(both.sites[0].Reason, kReasonHTTPSExists);
  EXPECT_THAT(both.warnings, IsEmpty());
}

// The broken file is placed first to show that its failure does not end the scan: the site of the
// second file is still found, and the warning names the file that was left out.
TEST(BlockFactsTest, FileThatFailsToParseBecomesAWarning) {
  dumpedFile good{"", "/opt/nginx/conf/a.conf", block("listen 80; server_name a.test;")};
  dumpedFile bad{"", "/opt/nginx/conf/b.conf", "server { listen 80;"};
  auto scanned = sitesFromNginxFiles(kSettings, {bad, good});
  ASSERT_EQ(scanned.sites.size(), 1u);
  EXPECT_EQ(scanned.sites[0].Domain, "a.test");
  EXPECT_THAT(scanned.warnings, ElementsAre("/opt/nginx/conf/b.conf: unclosed nginx block"));
}

TEST(BlockFactsTest, ListensOnPort80) {
  // An address or a name without a port means port 80, hence "[::]" and "shop.a.test".
  for (const char* yes : {"80", "*:80", "[::]:80", "[::]", "shop.a.test", "10.0.0.1:80"})
    EXPECT_TRUE(listensOnPort80(yes)) << yes;
  // The port must be plain digits, so "+80" is refused although a lenient number parser would read
  // it as 80. "[::1" fails because its bracket is not closed.
  for (const char* no : {"8080", "+80", "[::]:8080", "unix:/run/x.sock", "127.0.0.1:8080", "[::1"})
    EXPECT_FALSE(listensOnPort80(no)) << no;
}

TEST(BlockFactsTest, CertificateSummaryFromFirstCertificateBlock) {
  testing::TempDir dir;
  testing::CertSpec byName;
  byName.commonName = "leaf.test";
  auto caWithCN = testing::makeCA("Issuing CA");
  // A CA without a common name, so that the issuer shown for its leaf has to fall back to the
  // organisation.
  testing::CertSpec caSpec;
  caSpec.commonName = "";
  caSpec.organization = "Org Only";
  caSpec.isCA = true;
  auto caOrgOnly = testing::makeCert(caSpec);
  auto leafA = testing::makeCert(byName, &caWithCN);
  auto leafB = testing::makeCert(byName, &caOrgOnly);
  // ASN1_TIME_to_tm gives UTC, so timegm is needed; mktime would shift the value by the local time
  // zone. The factor 1000 turns seconds into the milliseconds that the summary uses.
  auto notAfterMs = [](const testing::TestCert& c) {
    std::tm tm{};
    ASN1_TIME_to_tm(X509_get0_notAfter(c.cert.get()), &tm);
    return static_cast<int64_t>(timegm(&tm)) * 1000;
  };
  // The key comes first and the issuing CA last: the reader has to skip the key block and then
  // stop at the first certificate, which is the leaf.
  const std::string keyFirst = dir.write("a.pem", leafA.keyPem + leafA.certPem + caWithCN.certPem);
  const std::string orgOnly = dir.write("b.pem", leafB.certPem);
  const std::string garbage = dir.write("c.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");

  auto a = readCertificateSummary(keyFirst);
  EXPECT_EQ(a.notAfterMs, notAfterMs(leafA));
  EXPECT_EQ(a.issuer, "Issuing CA");
  auto b = readCertificateSummary(orgOnly);
  EXPECT_EQ(b.issuer, "Org Only");
  // Undecodable content, a missing file, a relative name and a directory all give the empty
  // summary, zero and no issuer, instead of an error.
  for (const std::string& none : {garbage, dir.file("missing.pem"), std::string("a.pem"), dir.path()}) {
    auto s = readCertificateSummary(none);
    EXPECT_EQ(s.notAfterMs, 0) << none;
    EXPECT_EQ(s.issuer, "") << none;
  }

  // A managed block without its own certificate shows the snippet's.
  const std::string snippetDir = dir.path() + "/conf/brisval/sites";
  std::filesystem::create_directories(snippetDir);
  const std::string snippet = snippetDir + "/00000000000000aa.conf";
  // The server block below names no certificate of its own, so the expiry and issuer can come only
  // from this snippet.
  dir.write("conf/brisval/sites/00000000000000aa.conf",
            "location /x { }\nssl_certificate " + keyFirst + ";\n");
  NginxSettings s = kSettings;
  // Moving the prefix moves the managed folder into the temporary directory; otherwise the include
  // would not count as managed and its certificate would not be looked up.
  s.Prefix = dir.path();
  auto sites = scan(block("listen 80; server_name a.test; include " + snippet + ";"), s);
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_TRUE(sites[0].Managed);
  EXPECT_EQ(sites[0].CertNotAfter, notAfterMs(leafA));
  EXPECT_EQ(sites[0].CertIssuer, "Issuing CA");
}

}  // namespace
}  // namespace korvane::nginx
