// The site scan: the files that the nginx -T dump names (framing checked
// against the files on disk) and whole scans of a real nginx instance.
#include "nginx/discovery/site_scan.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nginx/discovery/block_facts.h"
#include "nginx/parse/dump.h"
#include "nginx/discovery/instance_identity.h"
#include "nginx/shell_digest.h"
#include "support/cert_dates.h"
#include "support/cert_factory.h"
#include "support/file_helpers.h"
#include "support/nginx_corpus.h"
#include "support/nginx_instance.h"
#include "support/temp_dir.h"

namespace korvane::nginx {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using korvane::testing::NginxInstance;
using korvane::testing::notAfterMs;
using korvane::testing::quotedRightBraceDirective;
using korvane::testing::readAll;

// Has to match nginx's own header line to the letter. Tests also use it to plant such a line
// inside a file.
std::string header(const std::string& path) { return "# configuration file " + path + ":\n"; }

// What nginx -T prints for these files as they are on disk.
std::string dumpOf(const std::vector<std::string>& paths) {
  std::string out;
  // nginx prints a line end after each file, so a file that already ends in one is followed by an
  // empty line before the next header.
  for (const auto& p : paths) out += header(p) + readAll(p) + "\n";
  return out;
}

std::vector<std::string> listedPaths(const dumpListing& l) {
  std::vector<std::string> out;
  // The path as printed in the dump; the link case in FramingCases checks the resolved one
  // separately.
  for (const auto& f : l.files) out.push_back(f.listed);
  return out;
}

class DumpPathsTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) { return dir_.write(name, text); }
  korvane::testing::TempDir dir_;
};

TEST_F(DumpPathsTest, HeaderInsideAFileDoesNotNameAFile) {
  // Exists on disk but is not included anywhere, so a parser that trusted each header line would
  // find it and list it.
  const std::string secret = write("secret.conf", "server { listen 80; server_name leaked.test; }\n");
  const std::string main = write("nginx.conf", "include planted.conf;\n");
  const std::string planted =
      write("planted.conf", "# note\n" + header(secret) + "server { server_name x.test; }\n");
  auto listing = nginxDumpPaths(dumpOf({main, planted}));
  ASSERT_TRUE(listing) << listing.error().text();
  EXPECT_THAT(listedPaths(*listing), ElementsAre(main, planted));
  EXPECT_THAT(listing->warnings, IsEmpty());
  // The header line is part of the file's own text. Since the file on disk contains it too, the
  // text runs on past it to the real end of the file.
  EXPECT_EQ(listing->files[1].text, readAll(planted));
}

TEST_F(DumpPathsTest, FramingCases) {
  const std::string a = write("a.conf", "events {}\n");
  // With b.conf lacking a final line end and c.conf being empty, the end of a file can be found
  // neither by an empty line nor by assuming some content.
  const std::string b = write("b.conf", "http {}");  // no final line end
  const std::string c = write("c.conf", "");
  fs::create_symlink(b, dir_.file("link.conf"));
  const std::string link = dir_.file("link.conf");
  struct Case {
    std::string name, dump;
    std::vector<std::string> listed;
  };
  // The CRLF row uses CRLF only for what nginx adds, while the files keep their LF. A file
  // included twice is printed twice but listed at its first place only.
  const std::vector<Case> cases = {
      {"plain", dumpOf({a, b, c}), {a, b, c}},
      {"repeated file listed once", dumpOf({a, b, a, c}), {a, b, c}},
      {"CRLF line ends", "# configuration file " + a + ":\r\n" + readAll(a) + "\r\n" +
                             "# configuration file " + b + ":\r\n" + readAll(b) + "\r\n",
       {a, b}},
      {"last file without line end", header(a) + readAll(a) + "\n" + header(b) + readAll(b), {a, b}},
      {"link listed as printed", dumpOf({a, link}), {a, link}},
  };
  for (const auto& c2 : cases) {
    auto listing = nginxDumpPaths(c2.dump);
    ASSERT_TRUE(listing) << c2.name << ": " << listing.error().text();
    EXPECT_EQ(listedPaths(*listing), c2.listed) << c2.name;
    EXPECT_THAT(listing->warnings, IsEmpty()) << c2.name;
  }
  auto linked = nginxDumpPaths(dumpOf({link}));
  ASSERT_TRUE(linked);
  // The link keeps its printed name in the list, and resolved gives the file it points to.
  EXPECT_EQ(linked->files[0].resolved, b);
}

TEST_F(DumpPathsTest, UnverifiableFileStopsTheListingWithWarnings) {
  const std::string a = write("a.conf", "events {}\n");
  const std::string b = write("b.conf", "http {}\n");
  const std::string c = write("c.conf", "# c\n");
  // 2 + 100 + 1 = 103 bytes, over the cap of 64 used in its row, while a.conf with 10 bytes stays
  // below it.
  const std::string big = write("big.conf", "# " + std::string(100, 'x') + "\n");
  const std::string fifo = dir_.file("fifo.conf");
  // Opening a FIFO for reading blocks until there is a writer, so the listing has to look at the
  // file type first or this row would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name, dump;
    size_t cap;
    std::vector<std::string> listed;
    std::string warning;
  };
  // Each row puts a bad file between a.conf and c.conf. Once a text cannot be matched with the
  // disk, it is unknown where the next real header begins, so c.conf is skipped although nothing
  // is wrong with it.
  const std::vector<Case> cases = {
      {"changed since the dump", header(a) + readAll(a) + "\n" + header(b) + "http { }\n\n" +
                                     header(c) + readAll(c) + "\n",
       1 << 20, {a}, b + ": differs from the text nginx -T printed for it"},
      {"missing file", header(a) + readAll(a) + "\n" + header(dir_.file("gone.conf")) + "x\n" +
                           header(c) + readAll(c) + "\n",
       1 << 20, {a}, dir_.file("gone.conf") + ": realpath"},
      {"not a regular file", dumpOf({a}) + header(fifo) + "\n" + header(c) + readAll(c) + "\n",
       1 << 20, {a}, fifo + ": " + fifo + " is not a regular file"},
      {"larger than the cap", dumpOf({a, big, c}), 64, {a}, big + ": "},
      {"relative path", dumpOf({a}) + header("b.conf") + "http {}\n" + header(c) + readAll(c) + "\n",
       1 << 20, {a}, "b.conf: not an absolute path"},
  };
  for (const auto& c2 : cases) {
    auto listing = nginxDumpPaths(c2.dump, c2.cap);
    ASSERT_TRUE(listing) << c2.name << ": " << listing.error().text();
    EXPECT_EQ(listedPaths(*listing), c2.listed) << c2.name;
    // One warning names the file and the cause, the other says that the rest was skipped. The call
    // itself still succeeds with the files verified so far.
    ASSERT_EQ(listing->warnings.size(), 2u) << c2.name;
    EXPECT_THAT(listing->warnings[0], StartsWith(c2.warning)) << c2.name;
    EXPECT_EQ(listing->warnings[1], "later files of the nginx -T output were skipped") << c2.name;
  }
}

TEST_F(DumpPathsTest, DumpWithoutHeaders) {
  // A dump that yields no file at all is an error. The last entry has a header with a relative
  // path, which was only a warning in the test above because a.conf had been listed before it.
  for (const std::string dump :
       {"", "events {}\n", "# configuration file :\n", "# configuration file x.conf:\nx\n"}) {
    auto listing = nginxDumpPaths(dump);
    ASSERT_FALSE(listing) << dump;
    EXPECT_EQ(listing.error().text(), kDumpNoFiles);
  }
}

class NginxScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests run the real nginx, so without it they are skipped and not failed. The skip
    // returns before settings_ is filled.
    if (!NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
    settings_ = {nginx_.binary(), nginx_.config(), nginx_.prefix(), "127.0.0.1:443"};
  }
  // The scan reports configuration files by their resolved path, which can differ from the path
  // used here if a parent directory is a link.
  std::string real(const std::string& p) { return fs::canonical(p).string(); }

  NginxInstance nginx_;
  NginxSettings settings_;
};

TEST_F(NginxScanTest, SitesOfAFixtureInstance) {
  // One certificate for both names, made without a CA.
  const auto cert = korvane::testing::makeLeaf({"secure.test", "both.test"});
  const auto files = nginx_.writeCert("secure", cert);
  // "Both.test" has a capital letter on purpose: the site's Domain is expected in lower case, but
  // its BindingID is built from the name as written.
  const std::string a = nginx_.writeFile(
      "conf.d/a.conf",
      "server { listen 80; server_name plain.test; root html; }\n"
      "server {\n  listen 443 ssl;\n  server_name secure.test Both.test;\n  ssl_certificate " +
          files.cert + ";\n  ssl_certificate_key " + files.key + ";\n}\n");
  const std::string b = nginx_.writeFile(
      "conf.d/b.conf",
      "server { listen 80; server_name secure.test; return 301 https://$host$request_uri; }\n"
      "server { listen 8080; server_name custom.test; }\n"
      "server { listen 80; server_name both.test; root html; }\n");
  // Lies outside conf.d, so the include pattern does not reach it. Only the header line planted in
  // the next file mentions it.
  const std::string secret = nginx_.writeFile("secret.conf", "server { listen 80; server_name leaked.test; }\n");
  const std::string planted = nginx_.writeFile(
      "conf.d/planted.conf", "# configuration file " + secret + ":\nserver { listen 80; server_name notice.test; }\n");
  // The scan refuses this file as a whole, so hidden.test is missing from the expected rows and
  // turns up only as a warning.
  const std::string quoted = nginx_.writeFile(
      "conf.d/quoted.conf",
      quotedRightBraceDirective() + "\nserver { listen 80; server_name hidden.test; }\n");
  ASSERT_TRUE(nginx_.writeConfig("include @PREFIX@/conf.d/*.conf;\n"
                                 "server { listen 80; server_name main.test; }\n"));

  auto scan = dumpAndScanNginx(settings_);
  ASSERT_TRUE(scan) << scan.error().text();
  const std::vector<NginxSite>* sites = &scan->sites;

  struct Row {
    std::string domain, mode, reason, file;
    bool eligible;
  };
  // The order is that of the dump: nginx.conf comes first although its include line stands above
  // the server, then the included files by name. A server with two names gives two rows. both.test
  // on port 80 is not eligible because another block already serves that name over TLS, and https
  // rows are not eligible even though they have no reason.
  const std::vector<Row> want = {
      {"main.test", "http", "", nginx_.config(), true},
      {"plain.test", "http", "", a, true},
      {"secure.test", "https", "", a, false},
      {"both.test", "https", "", a, false},
      {"secure.test", "redirect", kReasonRedirectOnly, b, false},
      {"custom.test", "http", kReasonCustomListen, b, false},
      {"both.test", "http", kReasonHTTPSExists, b, false},
      {"notice.test", "http", "", planted, true},
  };
  // Fatal, because the loop below indexes sites by the position in want.
  ASSERT_EQ(sites->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const NginxSite& s = (*sites)[i];
    EXPECT_EQ(s.Domain, want[i].domain) << i;
    EXPECT_EQ(s.Mode, want[i].mode) << s.Domain;
    EXPECT_EQ(s.Reason, want[i].reason) << s.Domain;
    EXPECT_EQ(s.AcmeHTTPEligible, want[i].eligible) << s.Domain;
    EXPECT_EQ(s.ConfigPath, real(want[i].file)) << s.Domain;
    const bool tls = s.Mode == "https";
    EXPECT_EQ(s.CertPath, tls ? files.cert : "") << s.Domain;
    EXPECT_EQ(s.KeyPath, tls ? files.key : "") << s.Domain;
    // The expiry is in milliseconds, and sites without TLS have 0.
    EXPECT_EQ(s.CertNotAfter, tls ? notAfterMs(cert) : 0) << s.Domain;
    // With no CA behind it, the certificate names its own first domain as issuer.
    EXPECT_EQ(s.CertIssuer, tls ? "secure.test" : "") << s.Domain;
  }

  // Identifiers recomputed from their definitions outside the code.
  const NginxSite& secure = (*sites)[2];
  // Binary, config and prefix joined by NUL bytes, cut to the first 24 of 64 hex digits. The \0 is
  // left for the shell's printf to turn into the byte, as an argument string could not carry it.
  const std::string instance = testing::shellDigest(
      "%s\\0%s\\0%s", {settings_.Binary, settings_.Config, settings_.Prefix}).substr(0, 24);
  EXPECT_EQ(secure.InstanceID, instance);
  EXPECT_EQ(secure.BlockID,
            testing::shellDigest("%s|%s|%s", {instance, real(a), "2"}).substr(0, 32));
  EXPECT_EQ(secure.BindingID, testing::shellDigest("%s\\0%s\\0%s\\0%s",
                                                   {instance, real(a), "2", "secure.test"})
                                  .substr(0, 32));
  // Same instance, file and block as above, so the name alone tells the two bindings apart.
  // Changing its case, or these separators, would give existing sites new ids.
  EXPECT_EQ((*sites)[3].BindingID, testing::shellDigest("%s\\0%s\\0%s\\0%s",
                                                        {instance, real(a), "2", "Both.test"})
                                       .substr(0, 32));

  // The refused file is named in the instance's warnings; the planted
  // header made nothing read secret.conf.
  const auto& warnings = scan->warnings;
  // Fatal, since warnings[0] is read next. Exactly one warning also shows that the planted header
  // caused none.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith(real(quoted) + ": "));
  for (const auto& s : *sites) EXPECT_NE(s.Domain, "leaked.test");

  // A clean scan has none.
  fs::remove(quoted);
  // The same tree without the refused file, so an earlier warning does not carry over into a new
  // scan.
  auto clean = dumpAndScanNginx(settings_);
  ASSERT_TRUE(clean) << clean.error().text();
  EXPECT_THAT(clean->warnings, IsEmpty());
}

TEST_F(NginxScanTest, WholeScanFailures) {
  struct Case {
    std::string name, servers;
    size_t includeBytes;
    std::string error;
  };
  // 5 << 20 is 5242880 bytes. The file consists of comments only, so nginx accepts it and the size
  // of the dump is all that can make the scan fail.
  const std::vector<Case> cases = {
      {"include of 5 MiB", "include @PREFIX@/conf.d/*.conf;\n", 5 << 20, kDumpTooLarge},
  };
  for (const auto& c : cases) {
    fs::remove_all(nginx_.path("conf.d"));
    if (c.includeBytes > 0) {
      // 2 + 1021 + 1 = 1024 bytes, so 5120 of these lines reach the 5 MiB exactly.
      const std::string line = "# " + std::string(1021, 'x') + "\n";
      std::string big;
      while (big.size() < c.includeBytes) big += line;
      nginx_.writeFile("conf.d/big.conf", big);
    }
    ASSERT_TRUE(nginx_.writeConfig(c.servers));
    auto sites = DiscoverNginx(settings_);
    ASSERT_FALSE(sites) << c.name;
    EXPECT_EQ(sites.error().text(), c.error) << c.name;
  }

  // Without a prefix the settings are refused, whatever the configuration holds.
  NginxSettings noPrefix = settings_;
  noPrefix.Prefix = "";
  auto refused = DiscoverNginx(noPrefix);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("--nginx-prefix"));
}

TEST_F(NginxScanTest, AFailedDumpSaysWhyNginxRefused) {
  const std::string failed = "nginx -T failed: exit status 1: ";
  struct Case {
    std::string name, servers, why;
  };
  // The escape byte in the second row must come back as the four visible characters \x1b. The
  // third row makes nginx quote a name of 3000 characters, far more than the message may hold.
  const std::vector<Case> cases = {
      {"syntax error", "server { listen 80 }\n", "[emerg] unexpected \"}\" in " + nginx_.config() + ":"},
      {"control characters", "\x1b[31mbogus on;\n",
       "[emerg] unknown directive \"\\x1b[31mbogus\" in " + nginx_.config() + ":"},
      {"a long line", std::string(3000, 'x') + " on;\n", "[emerg] unknown directive \"xxxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(nginx_.writeConfig(c.servers));
    auto sites = DiscoverNginx(settings_);
    ASSERT_FALSE(sites);
    const std::string& text = sites.error().text();
    EXPECT_THAT(text, StartsWith(failed + c.why));
    // The limit of 512 applies to the part taken from nginx, not to the fixed text in front of it.
    EXPECT_LE(text.size(), failed.size() + 512);
    // The reason has to fit on one line and be fit for a log or terminal: no line ends and no raw
    // escape byte.
    EXPECT_EQ(text.find_first_of("\n\r\x1b"), std::string::npos);
    // nginx ends its output with a general "test failed" line. The error must give the [emerg]
    // line with the cause instead.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("test failed")));
  }
}

}  // namespace
}  // namespace korvane::nginx
