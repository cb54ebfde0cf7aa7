// nginx-register and nginx-authorize through the command tree, against a
// private nginx.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cli/cli_fixture.h"
#include "nginx/deploy/authorize.h"
#include "nginx/discovery/block_facts.h"
#include "nginx/managed/binding_resolve.h"
#include "nginx/discovery/registry.h"
#include "nginx/discovery/registry_lookup.h"
#include "nginx/discovery/site_scan.h"
#include "support/cert_factory.h"
#include "support/file_helpers.h"
#include "support/nginx_instance.h"
#include "tx/tls_check.h"
#include "util/files.h"
#include "util/strings.h"

namespace korvane::cli {
namespace {

using korvane::testing::modeOf;
using korvane::testing::NginxInstance;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs the commands against an nginx instance private to each test. servers(), settings() and
// registerArgs() describe that same instance and certificate, so a scan, a registration and a
// deployment in one test all refer to one site. A test first puts servers() in place, with start()
// where nginx has to serve it and with writeConfig() where a scan of the configuration is enough.
// bindings() then reads the registry afresh to show what a command left there.
class NginxAuthorizeCliTest : public testing::CliTest {
 protected:
  // The base fixture is set up first. GTEST_SKIP returns from this function, so without nginx no
  // certificate is written and the test body doesn't run.
  void SetUp() override {
    CliTest::SetUp();
    if (!NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
    files_ = nginx_.writeCert("a", cert_);
  }

  // The text ends with a closing brace and a newline. The include test relies on this to insert a
  // line inside the block, so a change to the ending must be matched there.
  std::string servers() const {
    return "server {\n  listen 127.0.0.1:@PORT0@ ssl;\n  server_name a.test;\n"
           "  ssl_certificate " + files_.cert + ";\n  ssl_certificate_key " + files_.key +
           ";\n}\n";
  }
  nginx::NginxSettings settings() const {
    return {nginx_.binary(), nginx_.config(), nginx_.prefix(), nginx_.verifyAddress()};
  }
  // The order of the words matters: the refusal cases cut --cert and its value out by position,
  // and the command offered by a refusal is compared with this list word for word.
  std::vector<std::string> registerArgs(const std::string& domain) const {
    return {"nginx-register", "--domain", domain, "--cert", files_.cert, "--key", files_.key,
            "--nginx-binary", nginx_.binary(), "--nginx-config", nginx_.config(),
            "--nginx-prefix", nginx_.prefix(), "--verify-address", nginx_.verifyAddress()};
  }
  // A registry that can't be loaded marks the test as failed and gives an empty map, so a check
  // for no bindings does not hide a load error.
  std::map<std::string, nginx::NginxBinding> bindings() const {
    auto r = nginx::loadNginxRegistry();
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->Bindings : std::map<std::string, nginx::NginxBinding>{};
  }

  NginxInstance nginx_;
  korvane::testing::TestCert cert_ = korvane::testing::makeLeaf({"a.test"});
  NginxInstance::CertFiles files_;
};

TEST_F(NginxAuthorizeCliTest, RegisteredSiteTakesItsNextCertificateThroughRealNginx) {
  // nginx has to be running here, because the deployment at the end reloads it and is then checked
  // over TLS.
  ASSERT_TRUE(nginx_.start(servers()));
  auto run = execute(registerArgs("a.test"));
  ASSERT_TRUE(run.status) << run.status.error().text() << run.err;
  EXPECT_EQ(run.out,
            "已授权 a.test：校验证书 → 备份 → nginx -t → 平滑重载 → 本机 TLS "
            "指纹验证；失败时恢复。\n");

  auto entries = config::GetConfigs();
  ASSERT_TRUE(entries) << entries.error().text();
  std::vector<std::string> section;
  // "nginx:a.test." is 13 characters long, so substr(13) leaves the bare setting name, for example
  // "enabled=true" once the value is added. ElementsAre also fixes the order in which the settings
  // are stored.
  for (const auto& e : *entries)
    if (e.Key.starts_with("nginx:a.test.")) section.push_back(e.Key.substr(13) + "=" + e.Value);
  EXPECT_THAT(section, ElementsAre("binary=" + nginx_.binary(), "config=" + nginx_.config(),
                                   "prefix=" + nginx_.prefix(),
                                   "verify_address=" + nginx_.verifyAddress(), "enabled=true"));

  // Registration also records the certificate the site already has, so the database holds its
  // current PEM before the first deployment.
  auto record = db::GetCertificateWrapper("a.test");
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->PublicKey, cert_.certPem);

  // The binding carries the live site's id, in a private registry.
  auto sites = nginx::DiscoverNginx(settings());
  // A separate scan works out the site's ID anew; the registry key written by the command has to
  // equal it.
  ASSERT_TRUE(sites && sites->size() == 1u);
  auto stored = bindings();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first, sites->front().BindingID);
  EXPECT_EQ(modeOf(path("config/nginx-bindings.json")), 0600u);

  // A task for the domain finds the binding and deploys through real nginx.
  auto task = nginx::resolveTaskBinding("a.test", "");
  // The binding ID is empty, so the domain alone has to find the binding. The result can hold no
  // binding without being an error, hence the second test with *task.
  ASSERT_TRUE(task && *task) << (task ? "none" : task.error().text());
  // A second certificate for the same name. The served fingerprint is compared with this one, so
  // the check fails if nginx goes on serving cert_.
  const auto next = korvane::testing::makeLeaf({"a.test"});
  db::Certificate next_record;
  next_record.Domain = "a.test";
  // The paths come from the binding, so the new certificate replaces the files that the site's
  // configuration already names.
  next_record.CertPath = (*task)->CertPath;
  next_record.KeyPath = (*task)->KeyPath;
  next_record.PublicKey = next.certPem;
  next_record.PrivateKey = next.keyPem;
  ASSERT_TRUE((*task)->validate());
  auto fp = (*task)->deploy(next_record, false);
  ASSERT_TRUE(fp) << fp.error().text();
  auto served = tx::verifyServedCertificate(nginx_.verifyAddress(), "a.test",
                                            util::certificateFingerprint(next.der));
  EXPECT_TRUE(served) << served.error().text();
}

TEST_F(NginxAuthorizeCliTest, AuthorizesAScannedSiteById) {
  ASSERT_TRUE(nginx_.writeConfig(servers()));
  // The command below passes only the binding ID and no nginx options, so it depends on what this
  // scan leaves behind. An ID without a scan is refused, as the "feed" case of the next test
  // shows.
  auto scanned = nginx::ScanNginxInstance(settings());
  ASSERT_TRUE(scanned && scanned->sites.size() == 1u);
  const std::string id = scanned->sites.front().BindingID;

  auto run = execute({"nginx-authorize", "--binding-id", id, "--verify-address", "127.0.0.1:8443"});
  ASSERT_TRUE(run.status) << run.status.error().text() << run.err;
  EXPECT_EQ(run.out, "已授权 a.test（绑定 " + id +
                         "）。使用扫描到的证书与私钥路径，配置未被修改。启动 daemon "
                         "后可在网站选择此绑定。\n");
  // The address given on the command line wins over the one in the settings the scan was made
  // with.
  EXPECT_EQ(bindings().at(id).Settings.VerifyAddress, "127.0.0.1:8443");
}

TEST_F(NginxAuthorizeCliTest, FailuresEndInTheParserWithTheirMessage) {
  ASSERT_TRUE(nginx_.writeConfig(servers()));
  auto scanned = nginx::ScanNginxInstance(settings());
  ASSERT_TRUE(scanned && scanned->sites.size() == 1u);
  const std::string id = scanned->sites.front().BindingID;

  auto noCert = registerArgs("a.test");
  // Removes elements 3 and 4, "--cert" and its path, after the command name, "--domain" and the
  // domain.
  noCert.erase(noCert.begin() + 3, noCert.begin() + 5);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;  // empty: only a parser refusal
  };
  // The cases share one configuration and one registry. Each must leave both unchanged, or the
  // emptiness checks of the cases after it would fail too. The blank in "a b.test" arrives as part
  // of a single argument, so it is the domain check that refuses it, not the parser.
  const std::vector<Case> cases = {
      {"register without --cert", noCert, ""},
      {"register with a blank in the domain", registerArgs("a b.test"), nginx::kInvalidDomain},
      {"register with the default instance",
       {"nginx-register", "--domain", "a.test", "--cert", files_.cert, "--key", files_.key},
       "Windows Nginx requires --nginx-prefix set to its actual startup directory"},
      {"authorize without --binding-id", {"nginx-authorize"}, ""},
      {"authorize an unknown id", {"nginx-authorize", "--binding-id", "feed"},
       nginx::kScanNotFound},
      {"authorize with another configuration",
       {"nginx-authorize", "--binding-id", id, "--nginx-config", nginx_.config() + ".old"},
       nginx::kOtherInstance},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = execute(c.args);
    ASSERT_FALSE(run.status);
    EXPECT_THAT(run.err, StartsWith("Error: "));
    // The usage follows only the parser's refusals.
    if (c.message.empty()) {
      EXPECT_THAT(run.err, HasSubstr("Usage:"));
    } else {
      EXPECT_EQ(run.status.error().text(), c.message);
      // Comparing the whole text shows that a refusal by the command itself prints one line and no
      // usage.
      EXPECT_EQ(run.err, "Error: " + c.message + "\n");
    }
    EXPECT_EQ(run.out, "");
    // Registry and configuration are both checked, since a registration writes to both and a
    // refusal must not leave half of one.
    EXPECT_THAT(bindings(), IsEmpty());
    EXPECT_THAT(confText(), ::testing::Not(HasSubstr("nginx:")));
  }
}

// The words of the command line a refusal offers, without "korvane".
std::vector<std::string> offeredCommand(const std::string& message) {
  // Finds the command inside the message. Skipping 8 characters drops "korvane " with its blank,
  // so the first word is the subcommand, as execute() expects. Without a command in the message
  // the result is empty and the caller's comparison fails.
  const size_t at = message.find("korvane nginx-register ");
  if (at == std::string::npos) return {};
  return util::splitWords(message.substr(at + 8));
}

TEST_F(NginxAuthorizeCliTest, ABlockWithAServerLevelIncludeIsRefusedWithTheRegistrationThatWorks) {
  nginx_.writeFile("snippets/headers.conf", "add_header X-Test 1;\n");
  std::string text = servers();
  // Two characters before the end is just ahead of the closing brace, so the include lands
  // directly in the server block.
  text.insert(text.size() - 2, "  include " + nginx_.path("snippets/headers.conf") + ";\n");
  ASSERT_TRUE(nginx_.writeConfig(text));
  auto scanned = nginx::ScanNginxInstance(settings());
  // The scan still lists the block with an ID; the refusal comes only when that ID is authorized.
  ASSERT_TRUE(scanned && scanned->sites.size() == 1u);
  const std::string id = scanned->sites.front().BindingID;

  auto refused = execute({"nginx-authorize", "--binding-id", id});
  ASSERT_FALSE(refused.status);
  const std::string message = refused.status.error().text();
  EXPECT_THAT(message, StartsWith(std::string(nginx::kNotAuthorizablePrefix) +
                                  nginx::kReasonServerInclude + nginx::kRegisterInstead));
  EXPECT_EQ(refused.err, "Error: " + message + "\n");
  EXPECT_THAT(bindings(), IsEmpty());

  auto offered = offeredCommand(message);
  // The offer must carry the paths and instance options in full. It is then run as it stands,
  // which shows that registering works for the block that authorizing refuses.
  EXPECT_EQ(offered, registerArgs("a.test"));
  auto registered = execute(offered);
  ASSERT_TRUE(registered.status) << registered.status.error().text();
  EXPECT_EQ(bindings().begin()->second.Domain, "a.test");
}

// The file offered instead is quoted for the shell, so the line still works
// when pasted whatever its name holds.
TEST_F(NginxAuthorizeCliTest, ALinkedPathIsRefusedWithTheFileToRegisterInstead) {
  ASSERT_TRUE(nginx_.writeConfig(servers()));
  std::filesystem::create_directories(nginx_.path("live"));
  std::filesystem::create_directories(nginx_.path("my certs"));
  // canonical() needs an existing path, so the directories are made first. It resolves links in
  // the temporary directory's own path, because the refusal names the fully resolved file.
  const std::string base = std::filesystem::canonical(nginx_.path("live")).parent_path().string();
  // The expected quoting below handles only the quote in the file name; a special character in the
  // base path would make that expectation wrong.
  ASSERT_EQ(base.find_first_of(" '\"$\\"), std::string::npos) << base;
  const std::string real = base + "/my certs";
  struct Case {
    std::string flag, source, name, link, target, quoted;
  };
  // Only the first three fields are given; the loop below fills link, target and quoted. The names
  // hold both a blank and a single quote, the characters that break an unquoted shell word.
  std::vector<Case> cases = {{"--cert", files_.cert, "it's q.crt"}, {"--key", files_.key, "it's q.key"}};
  for (auto& c : cases) {
    c.link = nginx_.path("live/" + c.flag.substr(2));
    c.target = real + "/" + c.name;
    // A single quote can't be escaped inside single quotes, so the word is closed, an escaped
    // quote added and the word reopened: it's q.crt becomes 'it'\''s q.crt'. The last three
    // characters of the name supply crt or key.
    c.quoted = "'" + real + "/it'\\''s q." + c.name.substr(c.name.size() - 3) + "'";
    std::filesystem::copy_file(c.source, c.target);
    // The link's target is relative and is resolved from the live directory, while the refusal has
    // to give the absolute path.
    std::filesystem::create_symlink("../my certs/" + c.name, c.link);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    // Starts from fresh arguments each round, so only the path after this flag is a link and the
    // refusal must name that flag.
    auto args = registerArgs("a.test");
    *(std::find(args.begin(), args.end(), c.flag) + 1) = c.link;
    auto refused = execute(args);
    ASSERT_FALSE(refused.status);
    EXPECT_EQ(refused.status.error().text(),
              "safe deployment requires a regular file, symlink targets must be registered "
              "explicitly: " + c.link + "; register the file it links to instead: " + c.flag +
                  " " + c.quoted);
    EXPECT_EQ(refused.err, "Error: " + refused.status.error().text() + "\n");
    EXPECT_THAT(bindings(), IsEmpty());
    EXPECT_THAT(confText(), ::testing::Not(HasSubstr("nginx:")));
  }
  // The files named take the registration.
  auto args = registerArgs("a.test");
  // Passes the real paths unquoted, since no shell is involved here; the binding must then store
  // the path with its blank and quote intact.
  for (const auto& c : cases) *(std::find(args.begin(), args.end(), c.flag) + 1) = c.target;
  auto registered = execute(args);
  ASSERT_TRUE(registered.status) << registered.status.error().text();
  ASSERT_EQ(bindings().size(), 1u);
  EXPECT_EQ(bindings().begin()->second.CertPath, cases[0].target);
}

TEST_F(NginxAuthorizeCliTest, RegisterHelpShowsTheDefaultInstance) {
  auto run = execute({"nginx-register", "--help"});
  ASSERT_TRUE(run.status) << run.status.error().text();
  // Both streams are joined, so the test holds whichever of them the help is printed to.
  const std::string shown = run.out + run.err;
  for (const char* text : {"(default \"/usr/sbin/nginx\")", "(default \"/etc/nginx/nginx.conf\")",
                           "(default \"127.0.0.1:443\")", "已有 Nginx server_name"})
    EXPECT_THAT(shown, HasSubstr(text));
}

}  // namespace
}  // namespace korvane::cli
