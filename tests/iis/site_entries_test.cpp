// Reading the inventory answer and turning it into site entries: list
// shapes, the size cap, binding information, the HTTPS pick, the probe
// address, eligibility and every reason in its order of precedence.
#include "iis/site_entries.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "iis/iis_test_util.h"
#include "iis/inventory.h"
#include "util/files.h"

namespace korvane::iis {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace testing;

// Accepts whatever path it is asked about, so tests that are not about the disk can use folders
// that need not exist where they run.
bool anyDir(const std::string&) { return true; }

// Finds an entry by exact site and host, since entries are ordered by a digest and a fixed index
// would say little. The result points into the list, so the list must outlive it. A miss records a
// failure and hands back an empty entry, which lets the calling test run on.
const iisSiteEntry& entryFor(const iisEntryList& list, const std::string& site, const std::string& host) {
  for (const auto& e : list.entries)
    if (e.Site == site && e.Host == host) return e;
  ADD_FAILURE() << "no entry for " << site << " " << host;
  // Static, so that the returned reference stays valid after the function ends.
  static iisSiteEntry none;
  return none;
}

TEST(ParseInventoryTest, SingleObjectsNullAndMissingListsRead) {
  // The answer starts with a UTF-8 byte order mark and a space and ends in CRLF; the parser has to
  // accept all of that around the JSON. A lone object in place of a list reads as a list of one,
  // and null reads as an empty list.
  auto inv = parseIISInventory(
      "\xEF\xBB\xBF {\"installed\":true,\"version\":\"10.0\",\"rewriteInstalled\":true,"
      "\"sites\":{\"name\":\"A\",\"id\":1,\"state\":\"Started\",\"physicalPath\":\"\",\"bindings\":null}}\r\n");
  ASSERT_TRUE(inv) << inv.error().text();
  ASSERT_EQ(inv->Sites.size(), 1u);
  EXPECT_EQ(inv->Sites[0].Name, "A");
  EXPECT_TRUE(inv->Sites[0].Bindings.empty());
  EXPECT_TRUE(inv->RewriteInstalled);

  // The same rule one level down: here the sites are a real list and the lone object is the
  // binding.
  auto one = parseIISInventory(
      R"({"installed":true,"sites":[{"name":"B","bindings":{"protocol":"http","bindingInformation":"*:80:b.test"}}]})");
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_EQ(one->Sites[0].Bindings.size(), 1u);
  EXPECT_EQ(one->Sites[0].Bindings[0].BindingInformation, "*:80:b.test");

  auto absent = parseIISInventory(R"({"installed":false})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->Installed);
  EXPECT_TRUE(absent->Sites.empty());
}

// Broken JSON and well-formed JSON of the wrong shape share one prefix. Only the start of the
// message is compared, so the detail after it may change freely.
TEST(ParseInventoryTest, FailuresNameTheirKind) {
  // The rows are a cut-off object, text where a list belongs, a fractional id, text where a
  // boolean belongs, and 40 nested arrays.
  struct Case {
    std::string answer, error;
  } cases[] = {
      {"{\"installed\":true,", "invalid IIS inventory JSON: "},
      {R"({"installed":true,"sites":"many"})", "invalid IIS inventory JSON: "},
      {R"({"installed":true,"sites":[{"name":"A","id":1.5}]})", "invalid IIS inventory JSON: "},
      {R"({"installed":"yes"})", "invalid IIS inventory JSON: "},
      {std::string(40, '[') + std::string(40, ']'), "invalid IIS inventory JSON: "},
  };
  for (const auto& c : cases) {
    auto inv = parseIISInventory(c.answer);
    ASSERT_FALSE(inv) << c.answer;
    EXPECT_THAT(inv.error().text(), StartsWith(c.error)) << c.answer;
  }
}

TEST(ParseInventoryTest, EightMebibytesPassOneByteMoreIsTooLarge) {
  const std::string head = R"({"installed":true,"version":")";
  const std::string tail = R"("})";
  // The filler takes what the head and tail leave over, so the whole document comes to exactly the
  // cap.
  std::string exact = head + std::string(kMaxInventoryBytes - head.size() - tail.size(), 'v') + tail;
  ASSERT_EQ(exact.size(), kMaxInventoryBytes);
  // With two spaces before and a newline after, the input is three bytes over the cap and still
  // passes: outer white space does not count towards the size.
  EXPECT_TRUE(parseIISInventory("  " + exact + "\n"));
  // One filler byte more puts the document itself over the cap. The error is then the size
  // message, without the invalid JSON prefix.
  std::string over = head + std::string(kMaxInventoryBytes + 1 - head.size() - tail.size(), 'v') + tail;
  auto r = parseIISInventory(over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "IIS inventory is too large");
}

// The accepted rows show the normal form: the host loses outer spaces, capitals and a final dot,
// an empty address becomes "*", and IPv6 loses its brackets. "[2001:db8::1]:443:v6.test" also
// shows that splitting at the first colon would be wrong. Refused are ports 0, 65536 and "8o", a
// host name as the address, and text with two fields instead of three.
TEST(BindingInformationTest, Table) {
  struct Case {
    std::string info;
    bool ok;
    std::string ip;
    int port;
    std::string host;
  } cases[] = {
      {"*:80:Shop.Test.", true, "*", 80, "shop.test"},
      {"[2001:db8::1]:443:v6.test", true, "2001:db8::1", 443, "v6.test"},
      {":8080:a.test", true, "*", 8080, "a.test"},
      {"10.0.0.5:443:", true, "10.0.0.5", 443, ""},
      {"*:443: Spaced.test ", true, "*", 443, "spaced.test"},
      {"*:0:a.test", false, "", 0, ""},
      {"*:65536:a.test", false, "", 0, ""},
      {"*:8o:a.test", false, "", 0, ""},
      {"host.test:80:a.test", false, "", 0, ""},
      {"80:a.test", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto a = parseIISBindingInformation(c.info);
    ASSERT_EQ(a.has_value(), c.ok) << c.info;
    // A refused row has no value to read, so its remaining columns are fillers.
    if (!c.ok) continue;
    EXPECT_EQ(a->IP, c.ip) << c.info;
    EXPECT_EQ(a->Port, c.port) << c.info;
    EXPECT_EQ(a->Host, c.host) << c.info;
  }
}

TEST(SiteEntriesTest, IdentifiersAreDigestPrefixesAndEntriesSortByBindingId) {
  EXPECT_EQ(iisBindingID("Shop", "shop.test"), util::digestText("iis-binding|Shop|shop.test").substr(0, 32));
  EXPECT_EQ(iisBlockID("Shop", "shop.test"), util::digestText("iis|Shop|shop.test").substr(0, 32));
  // The length is given because the text holds a NUL: 3 + 1 + 5 = 9 bytes. Without it the string
  // would end after "iis".
  EXPECT_EQ(iisInstanceID(), util::digestText(std::string("iis\0local", 9)).substr(0, 24));
  // Here 3 + 1 + 4 + 1 + 4 + 1 + 9 = 23 bytes. Address and port stand together as "*443", with no
  // separator between them.
  EXPECT_EQ(iisServiceBindingID("Shop", "*", 443, "shop.test"),
            util::digestText(std::string("iis\0Shop\0*443\0shop.test", 23)).substr(0, 32));

  // Three bindings but two host names: ports 80 and 81 of a.test fold into one entry with two
  // listens.
  auto list = iisEntries(installed({site("Shop", {http("*:80:b.test"), http("*:80:a.test"), http("*:81:a.test")})}),
                         anyDir);
  ASSERT_EQ(list.entries.size(), 2u);
  EXPECT_LT(list.entries[0].BindingID, list.entries[1].BindingID);
  const auto& a = entryFor(list, "Shop", "a.test");
  // The server names are those of the whole site in binding order, not just the entry's own host.
  EXPECT_THAT(a.ServerNames, ElementsAre("b.test", "a.test"));
  EXPECT_THAT(a.Listens, ElementsAre("http *:80:a.test", "http *:81:a.test"));
}

// A site with web bindings but no usable host is reported by name, and localhost counts as no
// host. The FTP site has no web binding and appears in neither list. Zeta is given first but comes
// out last, so the names are sorted.
TEST(SiteEntriesTest, SitesWithoutHostNamesAreListedThoseWithoutWebBindingsAreNot) {
  iisInventorySite ftp = site("Ftp", {});
  ftp.Bindings.push_back({"ftp", "*:21:", 0, "", "", false, 0, ""});
  auto list = iisEntries(installed({site("Zeta", {http("*:80:")}), ftp, site("Alpha", {http("*:80:localhost")}),
                                    site("Ok", {http("*:80:ok.test")})}),
                         anyDir);
  EXPECT_THAT(list.sitesWithoutHosts, ElementsAre("Alpha", "Zeta"));
  ASSERT_EQ(list.entries.size(), 1u);
  EXPECT_EQ(list.entries[0].Site, "Ok");
}

TEST(SiteEntriesTest, HttpsOn443IsPickedAndProbeGoesToLoopback) {
  auto list = iisEntries(
      installed({site("Shop", {http("*:80:shop.test"), https("*:8443:shop.test"), https("*:443:shop.test")},
                      "/srv/shop/./www/")}),
      anyDir);
  const auto& e = entryFor(list, "Shop", "shop.test");
  EXPECT_TRUE(e.HTTPS);
  EXPECT_EQ(e.Port, 443);
  EXPECT_EQ(e.IP, "*");
  EXPECT_EQ(e.CertStore, "My");
  EXPECT_EQ(e.CertNotAfter, 1893456000000);
  EXPECT_EQ(e.CertIssuer, "Test CA");
  EXPECT_EQ(e.HTTPProbe, "127.0.0.1:80");
  EXPECT_EQ(e.PhysicalPath, "/srv/shop/www");
  EXPECT_EQ(e.Reason, "");
  EXPECT_TRUE(e.AcmeHTTPEligible);
}

TEST(SiteEntriesTest, ProbeAddressAndEligibility) {
  std::filesystem::path existing = std::filesystem::temp_directory_path();
  // A real disk check, unlike the other tests: the temporary directory exists, the path of "Gone"
  // should not.
  auto realDirs = [&](const std::string& p) { return std::filesystem::is_directory(p); };
  auto list = iisEntries(
      installed({site("OnlyAlt", {http("*:8080:alt.test")}, existing.string()),
                 site("Fixed", {http("192.0.2.7:80:fixed.test"), http("*:81:fixed.test")}, existing.string()),
                 site("V6", {http("[::1]:80:v6.test")}, existing.string()),
                 site("Relative", {http("*:80:rel.test")}, "inetpub\\wwwroot"),
                 site("Gone", {http("*:80:gone.test")}, "/nonexistent/korvane/site")}),
      realDirs);
  // The folder exists, but the one HTTP binding is on 8080. Without port 80 there is no probe
  // address and so no eligibility. With no HTTPS binding, address and port show the defaults "*"
  // and 443.
  const auto& alt = entryFor(list, "OnlyAlt", "alt.test");
  EXPECT_EQ(alt.HTTPProbe, "");
  EXPECT_FALSE(alt.AcmeHTTPEligible);
  EXPECT_FALSE(alt.HTTPS);
  EXPECT_EQ(alt.IP, "*");
  EXPECT_EQ(alt.Port, 443);
  // A fixed address is probed as it stands, and the port 81 binding plays no part.
  EXPECT_EQ(entryFor(list, "Fixed", "fixed.test").HTTPProbe, "192.0.2.7:80");
  EXPECT_TRUE(entryFor(list, "Fixed", "fixed.test").AcmeHTTPEligible);
  // The brackets return in the probe address, where they keep the port apart from the IPv6 colons.
  EXPECT_EQ(entryFor(list, "V6", "v6.test").HTTPProbe, "[::1]:80");
  // A relative path is dropped rather than resolved against the working directory, which also
  // rules out eligibility.
  EXPECT_EQ(entryFor(list, "Relative", "rel.test").PhysicalPath, "");
  EXPECT_FALSE(entryFor(list, "Relative", "rel.test").AcmeHTTPEligible);
  EXPECT_FALSE(entryFor(list, "Gone", "gone.test").AcmeHTTPEligible);
}

struct ReasonCase {
  std::string name;
  std::vector<iisInventorySite> sites;
  std::string site, host, reason;
};

class ReasonTest : public ::testing::TestWithParam<ReasonCase> {};

// Several rows carry more than one defect, so a change in the order of the checks shows up as a
// different reason.
TEST_P(ReasonTest, FirstReasonWins) {
  const auto& c = GetParam();
  auto list = iisEntries(installed(c.sites), anyDir);
  EXPECT_EQ(entryFor(list, c.site, c.host).Reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReasonTest,
    ::testing::Values(
        ReasonCase{"Deployable", {site("S", {https("127.0.0.1:443:a.test")})}, "S", "a.test", ""},
        ReasonCase{"BadSiteName", {site("S'1", {https("*:443:a.test", 0)}, "", "Stopped")}, "S'1", "a.test",
                   kReasonSiteName},
        ReasonCase{"Wildcard", {site("S", {https("*:443:*.a.test", 0)}, "", "Stopped")}, "S", "*.a.test",
                   kReasonWildcard},
        ReasonCase{"HostCharacters", {site("S", {https("*:443:a$b.test", 0)}, "", "Stopped")}, "S", "a$b.test",
                   kReasonHostName},
        ReasonCase{"StoppedBeforeNoSni", {site("S", {https("*:443:a.test", 0)}, "", "stopped")}, "S", "a.test",
                   kReasonStopped},
        ReasonCase{"CentralStore", {site("S", {https("*:443:a.test", 3)})}, "S", "a.test", kReasonCCS},
        ReasonCase{"SharedAddressWithoutSni",
                   {site("S", {https("*:443:a.test", 0)}), site("T", {https("*:443:b.test", 1)})}, "S", "a.test",
                   kReasonSharedNoSNI},
        ReasonCase{"NoSni", {site("S", {https("*:443:a.test", 0)})}, "S", "a.test", kReasonNoSNI},
        ReasonCase{"FixedAddress", {site("S", {https("10.0.0.5:443:a.test")})}, "S", "a.test", kReasonFixedIP},
        ReasonCase{"CertificateMissing", {site("S", {https("*:443:a.test", 1, "My", false)})}, "S", "a.test",
                   kReasonCertStore},
        ReasonCase{"OtherStore", {site("S", {https("*:443:a.test", 1, "CA")})}, "S", "a.test", kReasonCertStore},
        ReasonCase{"HttpsOnAnotherSite",
                   {site("A", {https("*:443:a.test")}), site("B", {http("*:80:a.test")})}, "B", "a.test",
                   kReasonOtherSite},
        ReasonCase{"HttpsOnSameNamedSite",
                   {site("A", {https("*:443:a.test")}), site("A", {http("*:80:a.test")})}, "A", "a.test", ""}),
    [](const auto& p) { return p.param.name; });

TEST(SiteEntriesTest, LongListenIsCutAtACharacterBoundary) {
  // "http *:80:" is 10 bytes and the letters are 53, so the first accented character takes bytes
  // 63 and 64. A cut between them would leave broken UTF-8; the character has to go whole.
  const std::string host = std::string(53, 'a') + "\xC3\xA9\xC3\xA9.test";  // a two-byte character at byte 63
  auto list = iisEntries(installed({site("S", {http("*:80:" + host)})}), anyDir);
  ASSERT_EQ(list.entries.size(), 1u);
  ASSERT_EQ(list.entries[0].Listens.size(), 1u);
  const std::string& listen = list.entries[0].Listens[0];
  EXPECT_LE(listen.size(), kMaxListenBytes);
  EXPECT_EQ(listen, "http *:80:" + std::string(53, 'a'));
}

TEST(SiteNameTest, OneRule) {
  EXPECT_TRUE(iisSiteNameValid("Default Web Site"));
  EXPECT_TRUE(iisSiteNameValid(std::string(256, 's')));
  EXPECT_FALSE(iisSiteNameValid(std::string(257, 's')));
  EXPECT_FALSE(iisSiteNameValid(""));
  // The last entry needs its length, or the string would end at the NUL and be a plain "a".
  for (const std::string& bad : std::vector<std::string>{"a*", "a?", "a[", "a]", "a'", "a\"", "a`", "a$", "a\r", "a\n", std::string("a\0b", 3)})
    EXPECT_FALSE(iisSiteNameValid(bad)) << bad;
}

}  // namespace
}  // namespace korvane::iis
