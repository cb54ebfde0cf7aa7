// The pfsense commands through the real program against the device double.
#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "copied_program.h"
#include "platform/process.h"
#include "support/cert_factory.h"
#include "support/file_helpers.h"
#include "support/pfsense/pfsense_double.h"
#include "support/temp_dir.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using korvane::testing::PfSenseDouble;
using korvane::testing::readAll;

// Runs the pfsense add, list, list-certs and remove commands as separate processes of a copied
// program against an HTTPS device double. What one command leaves for the next is in
// config/conf.ini and config/pfsense-state.json under the work directory, so a test adds the
// device "gw" before it lists or removes it. Between runs a test may edit those files or change
// the double's certificates, version, key or answers, and then checks the output, the stored files
// and the requests the device received.
constexpr const char* kKey = "test-api-key-0001";

class PfSenseCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"bin", "home", "tmp", "work"}) fs::create_directories(dir_.path() + "/" + d);
    fs::copy_file(KORVANE_BIN, dir_.path() + "/bin/korvane");
    auto started = PfSenseDouble::start({tlsCert_.cert.get(), tlsCert_.key.get()});
    ASSERT_TRUE(started) << started.error().text();
    device_ = std::move(*started);
    // ref1 is the certificate that the HAProxy frontend below uses; ref2 is used by none, so the
    // listings have one of each.
    device_->addCert({.refid = "ref1", .descr = "Web site", .crt = www_.certPem});
    device_->addCert({.refid = "ref2", .descr = "Mail", .crt = korvane::testing::makeLeaf({"mail.example"}).certPem});
    device_->setHAProxy(true, {{"https-in", "ref1", {}}});
  }

  // The input becomes the program's standard input; left empty, a command that wants a key
  // receives none.
  platform::RunResult run(std::vector<std::string> args, std::string input = "") {
    return korvane::testing::runCopiedProgram(dir_.path(), args, std::move(input));
  }
  platform::RunResult add(const std::string& input, std::vector<std::string> more = {}) {
    // The double presents a certificate made for the test, so verification is switched off, which
    // also produces the warning and the verify_tls = false setting checked below.
    std::vector<std::string> args = {"pfsense", "add", "--name", "gw", "--url", device_->url(),
                                     "--insecure-skip-verify"};
    // Extra arguments go last, either a further flag or a stray value that the command has to
    // refuse.
    args.insert(args.end(), more.begin(), more.end());
    return run(args, input);
  }
  std::string conf() const { return readAll(dir_.path() + "/work/config/conf.ini"); }

  korvane::testing::TempDir dir_;
  // A lambda called on the spot, because the specification needs its address set before the
  // certificate is made. The member stands above device_, which was started with pointers into it,
  // so it is destroyed after the device.
  korvane::testing::TestCert tlsCert_ = [] {
    korvane::testing::CertSpec want;
    want.ipAddresses = {"127.0.0.1"};
    return korvane::testing::makeCert(want);
  }();
  korvane::testing::TestCert www_ = korvane::testing::makeLeaf({"www.example"});
  std::unique_ptr<PfSenseDouble> device_;
};

TEST_F(PfSenseCliTest, AddTakesTheKeyFromStandardInput) {
  // The key arrives with leading spaces and a CRLF; the stored value and the request header below
  // must both hold the bare key.
  auto r = add(std::string("  ") + kKey + "\r\n");
  ASSERT_EQ(r.exitCode, 0) << r.output << r.errorOutput;
  EXPECT_THAT(r.output, HasSubstr("Testing connection (reading certificate manager)...\n"
                                  "Added pfSense \"gw\" (" + device_->url() + "); found 2 certificates.\n"
                                  "pfSense version: 2.7.2-RELEASE\n"
                                  "Warning: pfSense HTTPS certificate verification is disabled. Use "
                                  "only on a trusted network.\n"));
  EXPECT_THAT(r.output, HasSubstr("| REFID | NAME "));
  EXPECT_THAT(r.output, HasSubstr("| ref1  | Web site | www.example "));
  EXPECT_THAT(r.output, HasSubstr("API key saved only in local config/conf.ini."));
  // Neither stream may repeat the key.
  EXPECT_THAT(r.output + r.errorOutput, Not(HasSubstr(kKey)));
  EXPECT_THAT(conf(), HasSubstr("api_key        = " + std::string(kKey) + "\r\n"));
  EXPECT_THAT(conf(), HasSubstr("verify_tls     = false\r\n"));
  // The file holds the key in plain text, so it must be readable and writable by its owner alone.
  EXPECT_EQ(korvane::testing::modeOf(dir_.path() + "/work/config/conf.ini"), 0600u);
  for (const auto& req : device_->requests()) EXPECT_EQ(req.header("X-API-Key"), kKey);

  // A second add under the same name updates the entry, and the extra flag turns haproxy_reload
  // off.
  auto again = add(std::string(kKey) + "\n", {"--no-haproxy-reload"});
  ASSERT_EQ(again.exitCode, 0) << again.errorOutput;
  EXPECT_THAT(again.output, HasSubstr("Updated pfSense \"gw\""));
  EXPECT_THAT(conf(), HasSubstr("haproxy_reload = false"));
}

TEST_F(PfSenseCliTest, AddRefusesArgumentsAndMissingOrRejectedKeys) {
  struct Case {
    std::vector<std::string> extra;
    std::string input, error;
  };
  // The first case has a valid key on standard input as well, so the refusal is due to the
  // argument alone. The second sends nothing, and the third sends a key that the device rejects.
  const std::vector<Case> cases = {
      {{kKey}, std::string(kKey) + "\n",
       "Unexpected arguments. Enter passwords at the prompt, never on the command line."},
      {{}, "", "No API key received. Enter it at the prompt or through stdin, never as a command argument."},
      {{}, "wrong-key-000000\n",
       "Connection test failed: pfSense rejected the API key (invalid key or insufficient permissions)"},
  };
  for (const auto& c : cases) {
    auto r = add(c.input, c.extra);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.errorOutput, HasSubstr(c.error));
    EXPECT_THAT(r.output + r.errorOutput, Not(HasSubstr("wrong-key-000000")));
  }
  EXPECT_EQ(device_->requests().size(), 1u);  // only the rejected key reached the device
  // Even the attempt that reached the device leaves no section behind, so the settings may be
  // saved only after the connection test has passed.
  EXPECT_THAT(conf(), Not(HasSubstr("third.pfsense")));
  auto bad = run({"pfsense", "add", "--name", "GW", "--url", device_->url()}, std::string(kKey) + "\n");
  EXPECT_THAT(bad.errorOutput, HasSubstr("--name: Name must start with a lowercase letter"));
}

TEST_F(PfSenseCliTest, DeviceTextIsShownWithItsControlCharactersEscaped) {
  // Raw, these bytes could set the window title, clear the screen or recolour the text, and the
  // line break could fake a table row. The name and the refid both carry some, because both are
  // printed.
  device_->addCert({.refid = "ref\x1b]0;owned\x07", .descr = "\x1b[2J\x1b[31mred\r\nfake",
                    .crt = www_.certPem});
  device_->setVersion("2.7\x1b[5m");
  auto added = add(std::string(kKey) + "\n");
  ASSERT_EQ(added.exitCode, 0) << added.errorOutput;
  auto list = run({"pfsense", "list"});
  ASSERT_EQ(list.exitCode, 0) << list.errorOutput;
  auto certs = run({"pfsense", "list-certs", "--target", "gw"});
  ASSERT_EQ(certs.exitCode, 0) << certs.errorOutput;
  // Each command prints device text, so each must escape it: ESC as \x1b, BEL as \a, and CR and LF
  // as \r and \n. A raw CR is forbidden in the whole output, not just in the table.
  for (const auto& out : {added.output, list.output, certs.output}) {
    EXPECT_THAT(out, Not(HasSubstr("\x1b"))) << out;
    EXPECT_THAT(out, Not(HasSubstr("\r"))) << out;
    EXPECT_THAT(out, Not(HasSubstr("\nfake"))) << out;
    EXPECT_THAT(out, HasSubstr("\\x1b[2J\\x1b[31mred\\r\\nfake")) << out;
    EXPECT_THAT(out, HasSubstr("ref\\x1b]0;owned\\a")) << out;
  }
  EXPECT_THAT(added.output, HasSubstr("pfSense version: 2.7\\x1b[5m\n"));
  EXPECT_THAT(list.output, HasSubstr("version=2.7\\x1b[5m"));
}

TEST_F(PfSenseCliTest, ListListCertsAndRemove) {
  ASSERT_EQ(add(std::string(kKey) + "\n").exitCode, 0);
  fs::path confPath = dir_.path() + "/work/config/conf.ini";
  // Adds by hand an approved target for gw and a second device with an unknown transport, so that
  // one listing covers both.
  korvane::testing::writeAll(confPath, conf() + "\r\n[third.pfsense.gw.targets]\r\nwww.example = ref1\r\n"
                                       "[third.pfsense.broken]\r\ntransport = telnet\r\n");

  auto list = run({"pfsense", "list"});
  ASSERT_EQ(list.exitCode, 0) << list.errorOutput;
  // The match stops at lastScan= because the time after it changes from run to run.
  EXPECT_THAT(list.output, HasSubstr("gw  " + device_->url() +
                                     "  verifyTLS=false  reloadHAProxy=true  version=2.7.2-RELEASE  lastScan="));
  EXPECT_THAT(list.output, HasSubstr("LOCALLY APPROVED |"));
  EXPECT_THAT(list.output, HasSubstr("| ref1  | Web site | www.example "));
  EXPECT_THAT(list.output, HasSubstr("| https-in | true "));
  // The faulty section gets a line with its reason, while the command still exits with 0 and shows
  // gw in full.
  EXPECT_THAT(list.output, HasSubstr("broken: invalid configuration (third.pfsense.broken: invalid "
                                     "transport \"telnet\" (want api or ssh))\n\n"));
  EXPECT_THAT(list.output, Not(HasSubstr(kKey))) << list.output;

  auto certs = run({"pfsense", "list-certs", "--target", "gw"});
  ASSERT_EQ(certs.exitCode, 0) << certs.errorOutput;
  EXPECT_THAT(certs.output, HasSubstr("| ID | REFID | DESCR    | TYPE   |\n"));
  // ref2 was added second and has ID 1, so the device counts its certificates from 0.
  EXPECT_THAT(certs.output, HasSubstr("|  1 | ref2  | Mail     | server |\n"));
  auto noTarget = run({"pfsense", "list-certs"});
  EXPECT_EQ(noTarget.exitCode, 1);
  EXPECT_THAT(noTarget.errorOutput, HasSubstr("--target is required (e.g. edge-fw)"));
  auto unknown = run({"pfsense", "list-certs", "--target", "nope"});
  EXPECT_THAT(unknown.errorOutput, HasSubstr("pfSense \"nope\" not found; run pfsense add first"));

  auto removed = run({"pfsense", "remove", "--name", "gw"});
  ASSERT_EQ(removed.exitCode, 0) << removed.errorOutput;
  EXPECT_EQ(removed.output, "Removed pfSense \"gw\" and its stored credentials.\n");
  // The closing bracket is left out on purpose: the prefix also covers [third.pfsense.gw.targets],
  // which has to go with the device.
  EXPECT_THAT(conf(), Not(HasSubstr("[third.pfsense.gw")));
  EXPECT_THAT(conf(), HasSubstr("[third.pfsense.broken]"));
  // The cached state must lose the device too, not just the configuration.
  EXPECT_THAT(readAll(dir_.path() + "/work/config/pfsense-state.json"), Not(HasSubstr("\"gw\"")));
  auto twice = run({"pfsense", "remove", "--name", "gw"});
  EXPECT_THAT(twice.errorOutput, HasSubstr("pfSense \"gw\" not found"));
}

TEST_F(PfSenseCliTest, ListSaysWhyTheStateCannotBeReadAndLeavesItAsItIs) {
  ASSERT_EQ(add(std::string(kKey) + "\n").exitCode, 0);
  const std::string state = dir_.path() + "/work/config/pfsense-state.json";
  struct Case {
    std::string name, text, why;  // text empty: a directory in its place
  };
  const std::vector<Case> cases = {
      {"not JSON", "{not json", "parse config/pfsense-state.json: invalid JSON"},
      {"a directory", "", "config/pfsense-state.json is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all takes away a file or a directory, whichever the add or the previous case left
    // there.
    fs::remove_all(state);
    if (c.text.empty())
      fs::create_directory(state);
    else
      korvane::testing::writeAll(state, c.text);
    auto list = run({"pfsense", "list"});
    EXPECT_EQ(list.exitCode, 1);
    const std::string message = "Cannot read the pfSense state: " + c.why;
    EXPECT_THAT(list.errorOutput, HasSubstr("Error: " + message + "\n"));
    EXPECT_THAT(list.errorOutput, Not(HasSubstr("Usage:")));
    EXPECT_EQ(list.output, message + "\n");  // no device shown with an empty table
    // The unreadable state must be left as found, since writing a fresh one would destroy what a
    // person might still repair.
    if (c.text.empty())
      EXPECT_TRUE(fs::is_directory(state));
    else
      EXPECT_EQ(readAll(state), c.text);
  }
}

TEST_F(PfSenseCliTest, ListCertsShowsACertificateWithoutAnIdAsHavingNone) {
  ASSERT_EQ(add(std::string(kKey) + "\n").exitCode, 0);
  // The scripted answer has one certificate with id 0 and one with no id, so a missing id that was
  // read as 0 would show up.
  device_->script("GET", korvane::testing::kPfCertsPath,
                  {.body = R"({"code":200,"status":"ok","data":[)"
                           R"({"id":0,"refid":"ref0","descr":"First","type":"server"},)"
                           R"({"refid":"ghost","descr":"Ghost","type":"server"}]})"});
  auto certs = run({"pfsense", "list-certs", "--target", "gw"});
  ASSERT_EQ(certs.exitCode, 0) << certs.errorOutput;
  // The "(no id)" entry widens the column, so the 0 is matched with any amount of padding.
  EXPECT_THAT(certs.output, ::testing::ContainsRegex("\\|  +0 \\| ref0  \\| First "));
  EXPECT_THAT(certs.output, HasSubstr("| (no id) | ghost | Ghost "));

  // A device that refuses is a failure of the work: its reason, no usage.
  device_->setAPIKey("changed-key-0000");
  // The device now expects another key than the one saved by add, so the stored key is refused.
  auto refused = run({"pfsense", "list-certs", "--target", "gw"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.errorOutput,
              HasSubstr("Error: pfSense rejected the API key (invalid key or insufficient "
                        "permissions)\n"));
  EXPECT_THAT(refused.errorOutput, Not(HasSubstr("Usage:")));
}

}  // namespace
}  // namespace korvane::cli
