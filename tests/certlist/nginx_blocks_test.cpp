// The import's own text scan: server blocks, their facts and the paths
// they resolve to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "certlist/nginx_import.h"
#include "support/temp_dir.h"

namespace korvane::certlist {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A block needs the whole word server followed by a brace, so the upstream's server line and
// my_server are passed over. In the first block the location brace raises the depth to 2 and its
// end lowers it to 1; only the next closing brace ends the body, which is returned without its
// outer braces. A block that never closes yields nothing.
TEST(NginxBlocksTest, ServerBlocksByBraceDepth) {
  const std::string text =
      "upstream u { server 10.0.0.1:80; }\n"
      "http { server {\n listen 443; location / { return 200; } }\n"
      "# server { commented out }\n"
      "my_server { x; }\n"
      "server{ a; }\n"
      "server { unterminated ";
  EXPECT_THAT(extractServerBlocks(text),
              ElementsAre("\n listen 443; location / { return 200; } ", " a; "));
  EXPECT_THAT(extractServerBlocks("server"), IsEmpty());
}

// The cut stops before the newline, so the text after it still starts a line of its own.
TEST(NginxBlocksTest, AHashInsideQuotesStillCutsTheLine) {
  EXPECT_EQ(stripNginxComments("ssl_certificate \"/a#b.pem\";\nx;"), "ssl_certificate \"/a\nx;");
}

// The name becomes the test's suffix, so it must be unique and made of letters, digits or
// underscores. Empty cert or key means no path is expected.
struct FactsCase {
  const char* name;
  std::string body;
  std::vector<std::string> names;
  std::string cert, key;
};

class FactsTable : public ::testing::TestWithParam<FactsCase> {};

TEST_P(FactsTable, FirstMatchOfEachDirective) {
  const FactsCase& c = GetParam();
  ServerBlockFacts f = parseServerBlock(c.body);
  EXPECT_EQ(f.names, c.names);
  EXPECT_EQ(f.certPath, c.cert);
  EXPECT_EQ(f.keyPath, c.key);
}

// Directives count only at the start of a line, so server_name after "listen 443;" is not taken.
// Four backslashes in the C++ literal are two in the configuration and one in the path. An
// unclosed quote, text after the closing quote or a second argument leaves the path empty; in
// UnclosedQuote the key on the next line is still found.
INSTANTIATE_TEST_SUITE_P(
    Blocks, FactsTable,
    ::testing::Values(
        FactsCase{"TwoNames",
                  "\n  server_name a.test  b.test;\n  ssl_certificate /c/a.pem;\n"
                  "  ssl_certificate_key /c/a.key;\n",
                  {"a.test", "b.test"}, "/c/a.pem", "/c/a.key"},
        FactsCase{"NoKey", "\nserver_name a.test;\nssl_certificate /c/a.pem;\n", {"a.test"},
                  "/c/a.pem", ""},
        FactsCase{"QuotedDoubledBackslashes",
                  "\nserver_name w.test;\nssl_certificate \"C:\\\\certs\\\\w.pem\";\n"
                  "ssl_certificate_key 'k.key';\n",
                  {"w.test"}, "C:\\certs\\w.pem", "k.key"},
        FactsCase{"NotAtLineStart", "\nlisten 443; server_name a.test;\n", {}, "", ""},
        FactsCase{"SpansLines", "\nserver_name\n  a.test\n  b.test\n;\n", {"a.test", "b.test"},
                  "", ""},
        // Quoted values as nginx reads them.
        FactsCase{"QuotedBlank", "\nssl_certificate \"/tmp/a b\";\nssl_certificate_key '/k y' ;\n",
                  {}, "/tmp/a b", "/k y"},
        FactsCase{"QuotedSemicolon", "\nssl_certificate \"/tmp/a;b\";\nssl_certificate_key /k;\n", {},
                  "/tmp/a;b", "/k"},
        FactsCase{"EscapedQuotes", "\nssl_certificate \"/a\\\"b\";\nssl_certificate_key '/k\\'1';\n",
                  {}, "/a\"b", "/k'1"},
        FactsCase{"UnclosedQuote", "\nssl_certificate \"/tmp/a b;\nssl_certificate_key /k;\n", {}, "",
                  "/k"},
        FactsCase{"TextAfterTheQuote", "\nssl_certificate \"/a\"b;\n", {}, "", ""},
        FactsCase{"TwoArguments", "\nssl_certificate /a /b;\n", {}, "", ""},
        FactsCase{"OtherDirectivesNotTaken",
                  "\nproxy_ssl_certificate /p;\nssl_certificate_by_lua_block x;\nssl_certificate /c;\n",
                  {}, "/c", ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(NginxBlocksTest, RelativePathsResolveUnderTheNearestNginxConf) {
  korvane::testing::TempDir dir;
  const std::string conf = dir.path() + "/nginx/conf";
  std::filesystem::create_directories(conf + "/vhost/deep");
  // The temporary stream closes at the end of the statement, so the file exists before the first
  // lookup.
  std::ofstream(conf + "/nginx.conf") << "events {}\n";
  // vhost has no nginx.conf but its parent does, so the path is joined to conf, not to the
  // including file's folder.
  EXPECT_EQ(resolveNginxCertPath(conf + "/vhost/a.conf", "cert/a.pem"), conf + "/cert/a.pem");
  // The lookup climbs two levels here, and "./cert/../a.pem" is reduced to "a.pem".
  EXPECT_EQ(resolveNginxCertPath(conf + "/vhost/deep/a.conf", "./cert/../a.pem"),
            conf + "/a.pem");
  EXPECT_EQ(resolveNginxCertPath(conf + "/vhost/a.conf", "/abs/a.pem"), "/abs/a.pem");
  // Without the marker file, the same relative path falls back to /etc/nginx.
  std::filesystem::remove(conf + "/nginx.conf");
  EXPECT_EQ(resolveNginxCertPath(conf + "/vhost/a.conf", "cert/a.pem"), "/etc/nginx/cert/a.pem");
}

}  // namespace
}  // namespace korvane::certlist
