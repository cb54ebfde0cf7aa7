/*
 * Covers the local services an agent deploys certificates to, from registration to a finished
 * task. A binding names files, a verify address and two commands; registration vets the commands,
 * runs the check and stores the binding in config/service-bindings.json, which listing, recovery
 * and tasks read. The task tests put a binding on disk, let claimServiceTask pick the target and
 * runClaim carry the task through fetch, deployment and report. Hooks take the place of the server
 * and of the deployment itself, while the command tests run real programs. Tests work in temporary
 * directories because the config path is relative.
 */
#include "agent/service_bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/locks.h"
#include "agent/ops/iis.h"
#include "agent/ops/nginx.h"
#include "agent/ops/service_bindings.h"
#include "agent/result_queue.h"
#include "agent/task_road.h"
#include "support/cert_factory.h"
#include "support/fake_clock.h"
#include "support/fake_runner.h"
#include "support/proc_scan.h"
#include "support/wait_until.h"
#include "util/files.h"
#include "work_dir.h"

namespace korvane::agent {
namespace {

namespace fs = std::filesystem;
using activation::DeployCertificate;
using activation::DeployResultRequest;
using activation::PendingTask;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kDomain = "shop.example.test";

// Resolved against the current directory at the time of the call, so it belongs after the test's
// InTempDir.
std::string here(const std::string& name) { return (fs::current_path() / name).string(); }

std::string writeFile(const std::string& name, const std::string& content, fs::perms mode) {
  std::string path = here(name);
  testing::writeText(path, content);
  fs::permissions(path, mode);
  return path;
}

// A stand-in for a compiled program: examined, never run.
std::string fakeProgram(const std::string& name) {
  // The length 4 is given outright, and the literal is split because \x7f followed by E would be
  // read as one longer hex escape. With the 64 zero bytes the file is 68 bytes long and has
  // nothing in it to run.
  return writeFile(name,
                   std::string("\x7f"
                               "ELF",
                               4) +
                       std::string(64, '\0'),
                   fs::perms::owner_all);
}

// Sparse: far larger than any cap on a whole read, but takes no space.
std::string hugeFile(std::string path) {
  // 300 << 20 is 314,572,800 bytes. Growing the file leaves its first bytes as they were, so it
  // still looks like the program or script it began as.
  fs::resize_file(path, uintmax_t{300} << 20);
  return path;
}

// ---------------------------------------------------------------- commands

struct CommandCase {
  const char* name;
  // Builds the files when called, not when the table is made, because the loop empties the
  // directory before each case.
  std::function<LocalCommand()> make;
  std::string error;  // empty: accepted; "*" any error
};

TEST(ValidateLocalCommand, RefusesWhatIsNoFixedLocalExecutable) {
  testing::InTempDir dir;
  const std::vector<CommandCase> cases = {
      {"compiled program",
       [] {
         return LocalCommand{fakeProgram("svc"), {"-t"}, ""};
       },
       ""},
      {"program of 300 MiB",
       [] {
         // Size is no ground for refusal: this program passes, while the script of the same size
         // below is still refused for being a script.
         return LocalCommand{hugeFile(fakeProgram("java-launcher")), {}, ""};
       },
       ""},
      {"script of 300 MiB",
       [] {
         return LocalCommand{
             hugeFile(writeFile("big-reload", "#!/bin/sh\n", fs::perms::owner_all)), {}, ""};
       },
       kScriptRefused},
      {"one byte",
       [] {
         // A lone # is not yet the #! that starts a script, and a file this short must not fail
         // the look at its first bytes.
         return LocalCommand{writeFile("tiny", "#", fs::perms::owner_all), {}, ""};
       },
       ""},
      {"name only begins with an interpreter name",
       [] {
         // The name has to match as a whole: node-exporter is more than node.
         return LocalCommand{fakeProgram("node-exporter"), {}, ""};
       },
       ""},
      {"name with digits after an interpreter name",
       [] {
         return LocalCommand{fakeProgram("node18.exe"), {}, ""};
       },
       ""},
      {"digits after an interpreter name, no suffix",
       [] {
         return LocalCommand{fakeProgram("node18"), {}, ""};
       },
       ""},
      {"interpreter with a dotted version",
       [] {
         // Digits with dots after an interpreter name are taken as its version and refused; node18
         // above, with digits alone, passes, though python3 further down does not.
         return LocalCommand{fakeProgram("perl5.36.0"), {}, ""};
       },
       kInterpreterRefused},
      {"interpreter with its version in the name",
       [] {
         return LocalCommand{fakeProgram("python3.11"), {}, ""};
       },
       kInterpreterRefused},
      {"relative path",
       [] {
         return LocalCommand{"bin/svc", {}, ""};
       },
       "command binary must be an absolute local path"},
      {"missing",
       [] {
         return LocalCommand{here("nothing"), {}, ""};
       },
       "*"},
      {"directory",
       [] {
         fs::create_directory(here("d"));
         return LocalCommand{here("d"), {}, ""};
       },
       "command binary must be a regular file"},
      {"relative working directory",
       [] {
         // The program itself is valid here and in the next two cases, so the error can come from
         // the directory alone.
         return LocalCommand{fakeProgram("svc"), {}, "run"};
       },
       "command working directory must be an existing absolute local directory"},
      {"working directory that is a file",
       [] {
         return LocalCommand{fakeProgram("svc"), {}, fakeProgram("other")};
       },
       "command working directory must be an existing absolute local directory"},
      {"missing working directory",
       [] {
         return LocalCommand{fakeProgram("svc"), {}, here("gone")};
       },
       "command working directory must be an existing absolute local directory"},
      {"cmd.exe",
       [] {
         return LocalCommand{fakeProgram("cmd.exe"), {}, ""};
       },
       kInterpreterRefused},
      {"upper-case PWSH.EXE",
       [] {
         return LocalCommand{fakeProgram("PWSH.EXE"), {}, ""};
       },
       kInterpreterRefused},
      {"python3",
       [] {
         return LocalCommand{fakeProgram("python3"), {}, ""};
       },
       kInterpreterRefused},
      {"link with an innocent name to a shell",
       [] {
         // The refusal must come from where the link leads, since the link's own name says nothing
         // about a shell.
         fs::create_symlink("/usr/bin/bash", here("reloader"));
         return LocalCommand{here("reloader"), {}, ""};
       },
       kInterpreterRefused},
      {"script",
       [] {
         return LocalCommand{
             writeFile("reload", "#!/bin/sh\nkill -HUP 1\n", fs::perms::owner_all), {}, ""};
       },
       kScriptRefused},
      {"link to a script",
       [] {
         writeFile("real-reload", "#!/usr/bin/env bash\n", fs::perms::owner_all);
         fs::create_symlink(here("real-reload"), here("svc-reload"));
         return LocalCommand{here("svc-reload"), {}, ""};
       },
       kScriptRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share names such as svc and must not see each other's files or links. make() has to
    // run after this, or its files would be gone before the check.
    for (const auto& e : fs::directory_iterator(fs::current_path())) fs::remove_all(e.path());
    auto st = validateLocalCommand(c.make());
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      if (c.error != "*") {
        EXPECT_EQ(st.error().text(), c.error);
      }
    }
  }
}

TEST(RunLocalCommand, PassesArgumentsVerbatimAndReportsTheCutOutput) {
  testing::InTempDir dir;
  // printf prints its arguments, then fails on the non-number.
  auto run = runLocalCommand("/usr/bin/printf", {"%s|%s|%s\n%d", "-t", "a b", "x,y", "z"}, "");
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().text(), StartsWith("local service command failed: exit status 1: "));
  // printf prints its three texts and a line break, then meets z, which is no number for %d, and
  // exits with 1. The space and the comma arrive unsplit, so no shell or list parsing sits in
  // between.
  EXPECT_THAT(run.error().text(), HasSubstr("-t|a b|x,y\n"));

  std::string big = "  \n";
  for (int i = 0; big.size() < 5000; ++i) big += std::to_string(i % 10);
  std::string file = writeFile("big.txt", big, fs::perms::owner_read);
  run = runLocalCommand("/usr/bin/cat", {file, here("missing")}, "");
  ASSERT_FALSE(run);
  // The output is cut to 2048 bytes first and the blanks are trimmed after: two spaces and a line
  // break go, 2045 digits stay. cat's own complaint about the missing file lies beyond the cut.
  EXPECT_EQ(run.error().text(),
            "local service command failed: exit status 1: " + big.substr(3, 2048 - 3));
}

TEST(RunLocalCommand, RunsInTheGivenWorkingDirectory) {
  testing::InTempDir dir;
  fs::create_directory(here("svc"));
  writeFile("svc/relative.conf", "x", fs::perms::owner_read);
  EXPECT_TRUE(runLocalCommand("/usr/bin/cat", {"relative.conf"}, here("svc")));
  // With no working directory given the command does not start in svc, so the relative name is not
  // found.
  auto elsewhere = runLocalCommand("/usr/bin/cat", {"relative.conf"}, "");
  ASSERT_FALSE(elsewhere);
  EXPECT_THAT(elsewhere.error().text(), HasSubstr("relative.conf: No such file"));
}

// xzcat is a link to xz that only decompresses when called by its own
// name: run as "xz" it compresses the file and deletes it.
TEST(RunLocalCommand, KeepsTheRegisteredPathAsTheProgramName) {
  testing::InTempDir dir;
  // The test rests on xzcat being a link on this system; were it a program of its own, following
  // the link would make no difference.
  ASSERT_TRUE(fs::is_symlink("/usr/bin/xzcat"));
  std::string plain = writeFile("plain.txt", "not compressed\n", fs::perms::owner_read);
  auto run = runLocalCommand("/usr/bin/xzcat", {plain}, "");
  // Called as xzcat it tries to decompress, and plain text is no xz data; called as xz it would
  // have succeeded and left plain.txt.xz.
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().text(), HasSubstr("File format not recognized"));
  EXPECT_TRUE(fs::exists(plain));
  EXPECT_FALSE(fs::exists(plain + ".xz"));
}

bool processWithArgumentExists(const std::string& arg) {
  return !korvane::testing::processesWithArgument(arg).empty();
}

// Takes the whole 20 s limit.
TEST(RunLocalCommand, EndsACommandPastItsLimitWithItsWholeProcessGroup) {
  testing::InTempDir dir;
  // A sleep time of 61 seconds with the process id as its fraction, for instance 61.4711: valid
  // for sleep and rare enough to be found in the process list.
  const std::string marker = "61." + std::to_string(::getpid());
  // The real runner ends the command, at a short limit instead of the one
  // asked for.
  std::chrono::milliseconds asked{};
  korvane::testing::FakeRunner shortLimit([&](const platform::RunOptions& o) {
    // Kept so that the test can check the limit asked for without waiting it out.
    asked = o.timeout;
    auto quick = o;
    quick.timeout = std::chrono::milliseconds(300);
    return platform::defaultProcessRunner().run(quick);
  });
  // timeout keeps a child of its own, which outlives its parent unless the
  // whole group is ended.
  auto run = runLocalCommand("/usr/bin/timeout", {"90", "/usr/bin/sleep", marker}, "");
  EXPECT_EQ(asked, kLocalCommandLimit);
  ASSERT_FALSE(run);
  // The text names the limit that was asked for, 20 s, although the runner was given 300 ms.
  // Nothing follows the last colon because the command printed nothing.
  EXPECT_EQ(run.error().text(), "local service command failed: killed after the 20s time limit: ");
  // The killed processes may take a moment to leave the process list, so it is polled for up to 2
  // s.
  EXPECT_TRUE(korvane::testing::waitUntil([&] { return !processWithArgumentExists(marker); },
                                          std::chrono::milliseconds(2000)))
      << "a process of the command was left behind";
}

// ---------------------------------------------------------------- file

ServiceBinding pemBinding(std::string keyPath = "/srv/shop/key.pem") {
  ServiceBinding b;
  b.Domain = kDomain;
  b.Mode = kServiceModePem;
  b.VerifyAddress = "127.0.0.1:8443";
  b.ConfigPath = "/srv/shop/shop.conf";
  b.CertPath = "/srv/shop/cert.pem";
  b.KeyPath = std::move(keyPath);
  b.Check = {"/srv/shop/bin/shopd", {"-t"}, ""};
  b.Reload = {"/srv/shop/bin/shopctl", {}, "/srv/shop"};
  // Has to come after the fields it is made from. A test that changes one of them afterwards must
  // work out the ID again, as bindingAt does.
  b.ID = pemBindingId(b);
  return b;
}

TEST(ServiceBindingsFile, WritesEachRecordInItsFixedFormPrivately) {
  testing::InTempDir dir;
  ServiceBinding b = pemBinding();
  ASSERT_TRUE(saveServiceBinding(b));
  // Parts of the form that are easy to change unawares: an empty workingDir is left out, an empty
  // argument list is written as null, the IIS fields are absent for a PEM binding, and no line
  // break ends the file.
  EXPECT_EQ(testing::readText("config/service-bindings.json"),
            "{\n  \"" + b.ID + "\": {\n    \"id\": \"" + b.ID +
                "\",\n    \"domain\": \"shop.example.test\",\n    \"mode\": \"pem\",\n"
                "    \"verifyAddress\": \"127.0.0.1:8443\",\n"
                "    \"configPath\": \"/srv/shop/shop.conf\",\n"
                "    \"certPath\": \"/srv/shop/cert.pem\",\n"
                "    \"keyPath\": \"/srv/shop/key.pem\",\n"
                "    \"check\": {\n      \"binary\": \"/srv/shop/bin/shopd\",\n"
                "      \"args\": [\n        \"-t\"\n      ]\n    },\n"
                "    \"reload\": {\n      \"binary\": \"/srv/shop/bin/shopctl\",\n"
                "      \"args\": null,\n      \"workingDir\": \"/srv/shop\"\n    }\n  }\n}");
  EXPECT_EQ(korvane::testing::modeOf("config/service-bindings.json"), 0600u);
  EXPECT_EQ(korvane::testing::modeOf("config"), 0700u);

  ServiceBinding iis;
  iis.ID = "iis-1";
  iis.Domain = kDomain;
  iis.Mode = kServiceModeIIS;
  iis.ConfigPath = "IIS/Shop";
  iis.IISSite = "Shop";
  iis.IISIP = "*";
  iis.IISPort = 443;
  ASSERT_TRUE(saveServiceBinding(iis));
  auto table = loadServiceBindings();
  ASSERT_TRUE(table) << table.error().text();
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ(table->at(b.ID), b);
  EXPECT_EQ(table->at("iis-1"), iis);
}

TEST(ServiceBindingsFile, RefusesAFileWhoseIdsCouldNameForeignPaths) {
  // An id has to equal its key in the table, keep to the allowed characters and be at most 128
  // long; one bad record is enough to refuse the whole file.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"invalid JSON", "{"},
      {"not an object", "[]"},
      {"id with a path", R"({"../../x": {"id": "../../x", "domain": "a.test", "mode": "iis"}})"},
      {"id longer than 128",
       "{\"" + std::string(129, 'a') + "\": {\"id\": \"" + std::string(129, 'a') + "\"}}"},
      {"record with another id", R"({"abc": {"id": "../abc", "mode": "iis"}})"},
      {"wrong type", R"({"abc": {"id": "abc", "iisPort": "443"}})"},
      {"args not texts", R"({"abc": {"id": "abc", "check": {"binary": "/x", "args": [1]}}})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    testing::InTempDir dir;
    testing::writeText("config/service-bindings.json", text);
    EXPECT_FALSE(loadServiceBindings());
    // A file that cannot be read has to stop a save too: writing a fresh table over it would drop
    // whatever the old one held.
    EXPECT_FALSE(saveServiceBinding(pemBinding()));
    EXPECT_EQ(testing::readText("config/service-bindings.json"), text);
  }
  testing::InTempDir dir;
  // Having no file is no error: it gives an empty table.
  auto none = loadServiceBindings();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(LocalDomainValid, AcceptsOnlyLiteralHostNames) {
  for (const char* ok : {"shop.example.test", "a-b.example.test", "xn--bcher-kva.test"})
    EXPECT_TRUE(localDomainValid(ok)) << ok;
  // A plain name without a dot is refused, as are a port, a wildcard, an IP address, and
  // characters with a meaning to paths, shells or configuration files.
  for (const char* bad : {"", "localhost", "_", "a.example.test:443", "*.example.test", "192.0.2.1",
                          "a/b.test", "a\\b.test", "[::1]", "a b.test", "a?.test", "a'.test",
                          "a\".test", "a$.test", "a;b.test", "a\tb.test", "a\nb.test"})
    EXPECT_FALSE(localDomainValid(bad)) << bad;
}

// ---------------------------------------------------------------- register

class RegisterPEM : public ::testing::Test {
 protected:
  // Makes a binding that registers as it stands: the files exist, and the check really runs and
  // passes as long as the configuration can be read. Mode and ID are left for registration to fill
  // in.
  void SetUp() override {
    fs::create_directory(here("srv"));
    binding.Domain = kDomain;
    binding.VerifyAddress = "127.0.0.1:8443";
    binding.ConfigPath = writeFile("srv/shop.conf", "conf", fs::perms::owner_read);
    binding.CertPath = writeFile("srv/cert.pem", "cert", fs::perms::owner_read);
    binding.KeyPath = writeFile("srv/key.pem", "key", fs::perms::owner_read);
    binding.Check = {"/usr/bin/cat", {binding.ConfigPath}, ""};
    binding.Reload = {"/usr/bin/true", {}, ""};
  }

  testing::InTempDir dir;
  std::vector<PemSettings> validated;
  platform::Hook<Status(const PemSettings&)>::Override validate =
      serviceOps().validatePemSettingsFunc.override([this](const PemSettings& s) -> Status {
        validated.push_back(s);
        return {};
      });
  ServiceBinding binding;
};

TEST_F(RegisterPEM, StoresOneEntryPerDomainAndPaths) {
  ASSERT_TRUE(RegisterPEMService(binding));
  ASSERT_EQ(validated.size(), 1u);
  EXPECT_EQ(validated[0].Binary, "/usr/bin/cat");
  EXPECT_EQ(validated[0].Config, binding.ConfigPath);
  EXPECT_EQ(validated[0].VerifyAddress, "127.0.0.1:8443");

  // Reload is no part of the id: the same domain and paths replace the stored entry, and the table
  // stays at one.
  binding.Reload = {"/usr/bin/env", {"a,b", "-s"}, ""};
  ASSERT_TRUE(RegisterPEMService(binding));
  auto table = loadServiceBindings();
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 1u);
  const ServiceBinding& stored = table->begin()->second;
  EXPECT_EQ(stored.Mode, "pem");
  EXPECT_EQ(stored.ID, pemBindingId(binding));
  EXPECT_EQ(stored.ID.size(), 32u);
  EXPECT_EQ(stored.Reload, binding.Reload);

  // The key path is part of the id, so another key makes a second entry beside the first.
  binding.KeyPath = writeFile("srv/key2.pem", "key", fs::perms::owner_read);
  ASSERT_TRUE(RegisterPEMService(binding));
  EXPECT_EQ(loadServiceBindings()->size(), 2u);
}

TEST_F(RegisterPEM, RefusesBeforeStoringAnything) {
  struct Case {
    const char* name;
    std::function<void(ServiceBinding&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"localhost", [](ServiceBinding& b) { b.Domain = "localhost"; }, "invalid domain"},
      {"with port", [](ServiceBinding& b) { b.Domain = "a.example.test:443"; }, "invalid domain"},
      {"wildcard", [](ServiceBinding& b) { b.Domain = "*.example.test"; }, "invalid domain"},
      {"shell as check", [](ServiceBinding& b) { b.Check.Binary = "/usr/bin/bash"; },
       kInterpreterRefused},
      {"shell link as reload", [](ServiceBinding& b) { b.Reload.Binary = "/bin/sh"; },
       kInterpreterRefused},
      {"certificate is a link",
       [](ServiceBinding& b) {
         // The link leads to a file that is accepted under its own name, so it is the link itself
         // that is refused.
         fs::create_symlink(b.CertPath, here("srv/cert-link.pem"));
         b.CertPath = here("srv/cert-link.pem");
       },
       "*"},
      {"key missing", [](ServiceBinding& b) { b.KeyPath = here("srv/none.pem"); }, "*"},
      {"key is the certificate", [](ServiceBinding& b) { b.KeyPath = b.CertPath; }, kPemSameFile},
      {"key is the certificate by another spelling",
       [](ServiceBinding& b) { b.KeyPath = here("srv/../srv/cert.pem"); }, kPemSameFile},
      {"key is a hard link to the certificate",
       [](ServiceBinding& b) {
         // Two names for one file, neither a link to the other: the file's identity has to be
         // compared, not its path.
         fs::create_hard_link(b.CertPath, here("srv/key-link.pem"));
         b.KeyPath = here("srv/key-link.pem");
       },
       kPemSameFile},
      {"certificate is the configuration", [](ServiceBinding& b) { b.CertPath = b.ConfigPath; },
       kPemSameFile},
      {"check fails", [](ServiceBinding& b) { b.Check.Args = {here("srv/none.conf")}; },
       "local service command failed: exit status 1: /usr/bin/cat: " + here("srv/none.conf") +
           ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so a case differs from the valid binding in its own change and
    // nothing else.
    ServiceBinding b = binding;
    c.change(b);
    auto st = RegisterPEMService(b);
    ASSERT_FALSE(st);
    if (c.error != "*") {
      EXPECT_EQ(st.error().text(), c.error);
    }
    EXPECT_FALSE(fs::exists("config/service-bindings.json"));
  }
}

TEST_F(RegisterPEM, RefusesSettingsTheInstanceCheckRefuses) {
  auto refuse = serviceOps().validatePemSettingsFunc.override(
      [](const PemSettings&) -> Status { return fail("verify address must be loopback"); });
  auto st = RegisterPEMService(binding);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "verify address must be loopback");
  EXPECT_FALSE(fs::exists("config/service-bindings.json"));
}

// ---------------------------------------------------------------- entries

TEST(CollectServiceBindings, ReportsEveryBindingWithWhyItCannotDeploy) {
  testing::InTempDir dir;
  auto settings = serviceOps().validatePemSettingsFunc.override([](const PemSettings& s) -> Status {
    if (s.VerifyAddress.empty()) return fail("verify address is required");
    return {};
  });
  auto iisCheck =
      iisOps().validateIISBindingFunc.override([](const ServiceBinding&) -> Status { return {}; });
  ServiceBinding good = pemBinding();
  // A binding that should count as deployable needs commands that pass the check, so the default
  // paths under /srv/shop are replaced by a program found on the system.
  good.Check = good.Reload = {"/usr/bin/true", {}, ""};
  // Each PEM binding gets its own key path, or they would share an id and overwrite one another in
  // the table.
  ServiceBinding noAddress = pemBinding("/srv/shop/other.key");
  noAddress.VerifyAddress.clear();
  noAddress.ID = pemBindingId(noAddress);
  ServiceBinding badReload = pemBinding("/srv/shop/third.key");
  badReload.Check = {"/usr/bin/true", {}, ""};
  badReload.Reload = {"/bin/sh", {}, ""};
  badReload.ID = pemBindingId(badReload);
  ServiceBinding iis;
  iis.ID = "iis-1";
  iis.Domain = "iis.example.test";
  iis.Mode = kServiceModeIIS;
  iis.ConfigPath = "IIS/Shop";
  iis.IISSite = "Shop";
  for (const auto& b : {good, noAddress, badReload, iis}) ASSERT_TRUE(saveServiceBinding(b));

  std::map<std::string, activation::DomainEntry> byId;
  for (auto& e : collectServiceBindings()) byId[e.BindingID] = e;
  ASSERT_EQ(byId.size(), 4u);
  const auto& g = byId[good.ID];
  EXPECT_TRUE(g.SafeDeploy);
  EXPECT_TRUE(g.Authorized);
  EXPECT_TRUE(g.HasLocalConfig);
  EXPECT_EQ(g.Reason, "");
  EXPECT_EQ(g.Name, kDomain);
  EXPECT_EQ(g.Mode, "pem");
  EXPECT_EQ(g.ConfigPath, "/srv/shop/shop.conf");
  // The id is the first 24 characters of a digest over mode, configuration path and a third part,
  // with a zero byte between them. The third part is empty for PEM: 3 + 1 + 19 + 1 = 24 bytes. The
  // length is passed because the text would otherwise end at the first zero byte.
  EXPECT_EQ(g.InstanceID,
            util::digestText(std::string("pem\0/srv/shop/shop.conf\0", 24)).substr(0, 24));
  EXPECT_FALSE(g.SafeNginx);
  EXPECT_FALSE(byId[noAddress.ID].SafeDeploy);
  // Its commands still name the programs under /srv/shop, so this reason shows that the settings
  // are judged before the commands.
  EXPECT_EQ(byId[noAddress.ID].Reason, "verify address is required");
  EXPECT_EQ(byId[badReload.ID].Reason, kInterpreterRefused);
  EXPECT_TRUE(byId["iis-1"].SafeDeploy);
  // For IIS the third part is the site name: 3 + 1 + 8 + 1 + 4 = 17 bytes.
  EXPECT_EQ(byId["iis-1"].InstanceID,
            util::digestText(std::string("iis\0IIS/Shop\0Shop", 17)).substr(0, 24));

  testing::writeText("config/service-bindings.json", "{");
  // A damaged file gives an empty list, not an error.
  EXPECT_TRUE(collectServiceBindings().empty());
}

// ---------------------------------------------------------------- recovery

TEST(RecoverServiceInstances, RecoversEveryBindingWhoseLockExistsAndGoesOnAfterAFailure) {
  testing::InTempDir dir;
  testing::CapturedLog log;
  fs::create_directory(here("srv"));
  // The lock path is made from ConfigPath, so each binding needs its own; ID follows once the path
  // is set.
  auto bindingAt = [](const std::string& key) {
    ServiceBinding b = pemBinding(key);
    b.ConfigPath = here("srv/" + key + ".conf");
    b.ID = pemBindingId(b);
    return b;
  };
  ServiceBinding locked = bindingAt("a"), failing = bindingAt("b"), clean = bindingAt("c");
  ServiceBinding iis;
  iis.ID = "iis-1";
  iis.Domain = "iis.example.test";
  iis.Mode = kServiceModeIIS;
  for (const auto& b : {locked, failing, clean, iis}) ASSERT_TRUE(saveServiceBinding(b));
  // Of the PEM bindings, a and b get a lock; c has none and must be left alone.
  fs::create_directory(locked.ConfigPath + ".brisval-lock");
  fs::create_directory(failing.ConfigPath + ".brisval-lock");
  // The lock names as the nginx and IIS libraries give them.
  const std::string iisLock = "config/iis-transactions/iis-1.json.lock";
  testing::writeText(iisLock + "/x", "");
  auto pemLocks = serviceOps().pemLockPathFunc.override(
      [](const ServiceBinding& b) { return b.ConfigPath + ".brisval-lock"; });
  auto iisLocks = iisOps().iisJournalLockPathFunc.override(
      [&](const std::string& id) { return id == "iis-1" ? iisLock : std::string(); });

  std::vector<std::string> pem, iisRecovered;
  size_t autoTableSize = 0;
  auto pemHook =
      serviceOps().recoverPemServiceFunc.override([&](const ServiceBinding& b) -> Result<Recovered> {
        pem.push_back(b.ID);
        if (b.ID == failing.ID) return fail("lock has no durable journal; inspect it manually");
        return Recovered::finished(false, true);
      });
  auto iisHook =
      iisOps().recoverIISServiceFunc.override([&](const ServiceBinding& b) -> Result<Recovered> {
        iisRecovered.push_back(b.ID);
        return Recovered::finished(false, true);
      });
  auto autoHook = iisOps().recoverAutoIISJournalsFunc.override(
      [&](const ServiceBindingTable& t) { autoTableSize = t.size(); });

  recoverServiceInstances();
  // Compared in any order, because the ids say nothing about which binding comes first. The
  // failure of b keeps neither the other PEM binding nor the IIS one from being recovered.
  EXPECT_THAT(pem, ::testing::UnorderedElementsAre(locked.ID, failing.ID));
  EXPECT_THAT(iisRecovered, ::testing::ElementsAre("iis-1"));
  // The automatic journals are handed the whole table, including c, which has no lock.
  EXPECT_EQ(autoTableSize, 4u);
  EXPECT_THAT(log.text(),
              HasSubstr("[pem] recovery requires attention: lock has no durable journal; "
                        "inspect it manually"));
}

TEST(RecoverService, FindsOnlyTheBindingOfThatDomain) {
  testing::InTempDir dir;
  ServiceBinding b = pemBinding();
  ASSERT_TRUE(saveServiceBinding(b));
  std::vector<std::string> recovered;
  auto hook =
      serviceOps().recoverPemServiceFunc.override([&](const ServiceBinding& r) -> Result<Recovered> {
        recovered.push_back(r.ID);
        return Recovered::finished(false, true);
      });
  // The right id with a wrong domain, then the right domain with an unknown id: both halves must
  // match, and both misses give the same answer.
  for (auto [domain, id] : {std::pair{std::string("other.example.test"), b.ID},
                            std::pair{std::string(kDomain), std::string("0123")}}) {
    auto st = RecoverService(domain, id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "binding not found");
  }
  EXPECT_TRUE(RecoverService(kDomain, b.ID));
  EXPECT_THAT(recovered, ::testing::ElementsAre(b.ID));
}

// ---------------------------------------------------------------- task

bool deployLockHeld() {
  // Asked on another thread, since a thread that already owns a mutex may not try it again, and
  // the caller here may be the one holding it. get() waits, so the answer is from this moment.
  return std::async(std::launch::async,
                    [] {
                      if (!deployLock().try_lock()) return true;
                      // The probe must not keep the lock it got, or the task under test would
                      // block on it.
                      deployLock().unlock();
                      return false;
                    })
      .get();
}

// A task's world: bindings on disk, the server and the targets recorded.
class ServiceTask : public ::testing::Test {
 public:
  // Overrides of different hooks have different types; shared_ptr<void> lets one vector hold them
  // all and still destroys each as its own type.
  template <class O>
  void keep(O o) {
    overrides.push_back(std::make_shared<O>(std::move(o)));
  }

  // Leaves four entries in overrides. The test of ambiguous targets cuts back to four after each
  // case, so an entry added here means changing that number as well.
  void SetUp() override {
    keep(reportDeployResultFunc.override(
        [this](const activation::Credentials&, const DeployResultRequest& r) -> Status {
          sent.push_back(r);
          lockHeldAtSend.push_back(deployLockHeld());
          return {};
        }));
    overrides.push_back(korvane::testing::clockWithoutPauses());
    keep(fetchDeployCertificateFunc.override(
        [this](const activation::Credentials&, int64_t) -> Result<DeployCertificate> {
          ++fetches;
          return fetched;
        }));
    keep(serviceOps().deployPemServiceFunc.override(
        [this](const ServiceBinding& b, const db::Certificate& r) -> Result<std::string> {
          pemDeploys.emplace_back(b, r);
          lockHeldAtDeploy = deployLockHeld();
          return pemResult;
        }));
  }
  // Undone newest first, because a later override may sit on top of an earlier one of the same
  // hook, and the vector's own destruction promises no order.
  void TearDown() override {
    while (!overrides.empty()) overrides.pop_back();
  }

  PendingTask task(std::string bindingId = {}) const {
    PendingTask t;
    t.TaskId = 77;
    t.Domain = kDomain;
    t.BindingID = std::move(bindingId);
    t.ExpectedFingerprint = fingerprint;
    return t;
  }
  bool run(const PendingTask& t) {
    // False means that no local service binding claims the task, which leaves it to another road;
    // a task that was claimed and then failed still gives true.
    return runClaim({"http://127.0.0.1:9", "kid", "s"}, t, claimServiceTask(t));
  }

  void nginxSection() {
    keep(nginxOps().nginxSettingsFunc.override(
        [](const std::string&) -> Result<DomainNginxSettings> {
          return DomainNginxSettings{{}, true};
        }));
  }
  void nginxBinding() {
    keep(nginxOps().resolveTaskNginxBindingFunc.override(
        [](const std::string&, const std::string&) -> Result<std::optional<TaskNginxBinding>> {
          TaskNginxBinding b;
          b.ID = "nginx-1";
          return b;
        }));
  }

  testing::InTempDir dir;
  std::vector<std::shared_ptr<void>> overrides;
  // The members from here to pemResult are initialised in this order and build on those above: ca
  // signs leaf, leaf gives fingerprint, and fetched and pemResult are made from them. Do not
  // reorder them.
  korvane::testing::TestCert ca = korvane::testing::makeCA();
  korvane::testing::TestCert leaf = korvane::testing::makeLeaf({kDomain}, &ca);
  std::string fingerprint = util::certificateFingerprint(leaf.cert.get());
  Result<DeployCertificate> fetched = DeployCertificate{leaf.certPem, leaf.keyPem, ca.certPem};
  Result<std::string> pemResult = fingerprint;
  std::vector<DeployResultRequest> sent;
  std::vector<bool> lockHeldAtSend;
  std::vector<std::pair<ServiceBinding, db::Certificate>> pemDeploys;
  bool lockHeldAtDeploy = false;
  int fetches = 0;
};

TEST_F(ServiceTask, DeploysThePemBindingAndReportsUnderTheDeployLock) {
  ServiceBinding b = pemBinding();
  ASSERT_TRUE(saveServiceBinding(b));
  EXPECT_TRUE(run(task()));

  ASSERT_EQ(pemDeploys.size(), 1u);
  EXPECT_EQ(pemDeploys[0].first, b);
  const db::Certificate& r = pemDeploys[0].second;
  EXPECT_EQ(r.Domain, kDomain);
  EXPECT_EQ(r.CertPath, b.CertPath);
  EXPECT_EQ(r.KeyPath, b.KeyPath);
  EXPECT_EQ(r.CertSource, "mirvo");
  EXPECT_EQ(r.PublicKey, leaf.certPem + "\n" + ca.certPem);
  EXPECT_EQ(r.PrivateKey, leaf.keyPem);
  EXPECT_TRUE(lockHeldAtDeploy);

  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].TaskId, 77);
  EXPECT_EQ(sent[0].Status, "success");
  EXPECT_EQ(sent[0].Fingerprint, fingerprint);
  // The bound tells milliseconds from seconds: a present time in seconds has ten digits and would
  // fall far below it.
  EXPECT_GT(sent[0].VerifiedAt, 1'600'000'000'000);
  EXPECT_EQ(sent[0].ReasonCode, "");
  EXPECT_TRUE(lockHeldAtSend[0]);
}

TEST_F(ServiceTask, AppendsTheIssuerChainOnlyWhenItIsMissing) {
  ASSERT_TRUE(saveServiceBinding(pemBinding()));
  // The chain is in the certificate already, and the line breaks around the separate copy must not
  // hide that. Nothing is added, so the issuer does not appear twice.
  fetched = DeployCertificate{leaf.certPem + ca.certPem, leaf.keyPem, "\n" + ca.certPem + "\n"};
  EXPECT_TRUE(run(task()));
  ASSERT_EQ(pemDeploys.size(), 1u);
  EXPECT_EQ(pemDeploys[0].second.PublicKey, leaf.certPem + ca.certPem);
}

TEST_F(ServiceTask, ReportsEveryDeploymentFailureAsServiceDeployFailed) {
  struct Case {
    const char* name;
    std::function<void(ServiceTask&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"transaction rolled back",
       [](ServiceTask& t) {
         // The text of the deployment goes into the report unchanged, down to the empty command
         // output before the semicolon.
         t.pemResult = fail(
             "nginx_config_failed: local service command failed: exit status 1: "
             "; previous files restored; backup: /srv/.ssl-backup-1");
       },
       "nginx_config_failed: local service command failed: exit status 1: ; previous files "
       "restored; backup: /srv/.ssl-backup-1"},
      {"fetch failure", [](ServiceTask& t) { t.fetched = fail("server said no"); },
       "server said no"},
      {"certificate is not the pinned one",
       [](ServiceTask& t) {
         // Same domain and same issuer, and still refused: the fingerprint is that of another
         // certificate than the one the task expects.
         auto other = korvane::testing::makeLeaf({kDomain}, &t.ca);
         t.fetched = DeployCertificate{other.certPem, other.keyPem, ""};
       },
       "downloaded certificate does not match the pinned task version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::InTempDir caseDir;
    ASSERT_TRUE(saveServiceBinding(pemBinding()));
    sent.clear();
    // Back to a working deployment before arrange breaks one part of it; otherwise the failure of
    // an earlier case would carry over.
    pemResult = fingerprint;
    fetched = DeployCertificate{leaf.certPem, leaf.keyPem, ""};
    c.arrange(*this);
    EXPECT_TRUE(run(task()));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Status, "failed");
    EXPECT_EQ(sent[0].ReasonCode, "service_deploy_failed");
    EXPECT_EQ(sent[0].ErrorMessage, c.message);
    EXPECT_EQ(sent[0].Fingerprint, "");
    EXPECT_EQ(sent[0].VerifiedAt, 0);
  }
}

// A private key pasted into the certificate or its chain would be written
// into the world-readable certificate file.
TEST_F(ServiceTask, RefusesAPrivateKeyInTheCertificateOrChainBeforeDeploying) {
  const std::string refused =
      "certificate chain holds a \"PRIVATE KEY\" block; only CERTIFICATE blocks are deployed";
  // A key may follow the leaf or sit in the chain; the two are joined for deployment, so both have
  // to be looked through.
  const std::vector<std::pair<const char*, DeployCertificate>> cases = {
      {"key after the leaf", {leaf.certPem + leaf.keyPem, leaf.keyPem, ca.certPem}},
      {"key inside the chain", {leaf.certPem, leaf.keyPem, ca.certPem + leaf.keyPem}},
  };
  for (const auto& [name, pem] : cases) {
    SCOPED_TRACE(name);
    testing::InTempDir caseDir;
    ASSERT_TRUE(saveServiceBinding(pemBinding()));
    sent.clear();
    fetched = pem;
    EXPECT_TRUE(run(task()));
    EXPECT_TRUE(pemDeploys.empty());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Status, "failed");
    EXPECT_EQ(sent[0].ReasonCode, "service_deploy_failed");
    EXPECT_EQ(sent[0].ErrorMessage, refused);
  }
}

TEST_F(ServiceTask, RefusesAmbiguousTargetsWithoutFetchingOrLocking) {
  ServiceBinding one = pemBinding(), two = pemBinding("/srv/shop/other.key");
  two.ID = pemBindingId(two);
  struct Case {
    const char* name;
    std::function<void(ServiceTask&)> arrange;
    std::string bindingId;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"two PEM bindings",
       [&](ServiceTask&) {
         ASSERT_TRUE(saveServiceBinding(one));
         ASSERT_TRUE(saveServiceBinding(two));
       },
       "", "multiple local service bindings require bindingId"},
      {"PEM binding and an enabled nginx section",
       [&](ServiceTask& t) {
         ASSERT_TRUE(saveServiceBinding(one));
         t.nginxSection();
       },
       "", "multiple local services require bindingId"},
      {"PEM binding and an nginx binding",
       [&](ServiceTask& t) {
         ASSERT_TRUE(saveServiceBinding(one));
         t.nginxBinding();
       },
       "", "multiple local services require bindingId"},
      {"automatic IIS site refused",
       [&](ServiceTask& t) {
         t.keep(iisOps().autoIISBindingFunc.override(
             [](const std::string&, const std::string&) -> Result<std::optional<ServiceBinding>> {
               return fail("bindingId does not belong to this domain");
             }));
       },
       "site-1", "bindingId does not belong to this domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::InTempDir caseDir;
    sent.clear();
    lockHeldAtSend.clear();
    c.arrange(*this);
    EXPECT_TRUE(run(task(c.bindingId)));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].TaskId, 77);
    EXPECT_EQ(sent[0].Status, "failed");
    EXPECT_EQ(sent[0].ReasonCode, "binding_invalid");
    EXPECT_EQ(sent[0].ErrorMessage, c.message);
    // Refused while the target is still being chosen, so the report goes out without the deploy
    // lock, unlike the one after a deployment.
    EXPECT_FALSE(lockHeldAtSend[0]);
    while (overrides.size() > 4) overrides.pop_back();
  }
  EXPECT_EQ(fetches, 0);
  EXPECT_TRUE(pemDeploys.empty());
}

TEST_F(ServiceTask, ANamedBindingIsDeployedBesideOtherTargets) {
  ServiceBinding one = pemBinding(), two = pemBinding("/srv/shop/other.key");
  two.ID = pemBindingId(two);
  ASSERT_TRUE(saveServiceBinding(one));
  ASSERT_TRUE(saveServiceBinding(two));
  nginxSection();
  nginxBinding();
  // The same surroundings were refused above as ambiguous; naming the binding settles the choice,
  // and the nginx targets do not stand in the way.
  EXPECT_TRUE(run(task(two.ID)));
  ASSERT_EQ(pemDeploys.size(), 1u);
  EXPECT_EQ(pemDeploys[0].first.ID, two.ID);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Status, "success");
}

TEST_F(ServiceTask, LeavesTasksWithoutServiceBindingToTheNginxRoad) {
  ASSERT_TRUE(saveServiceBinding(pemBinding()));
  PendingTask other = task();
  other.Domain = "other.example.test";
  // Three ways for a task to be left unclaimed: a domain without a binding, an id that no binding
  // has, and a table that cannot be read. None of them reports a failure, as the task may belong
  // to the nginx road.
  EXPECT_FALSE(run(other));
  EXPECT_FALSE(run(task("0123456789abcdef")));
  testing::writeText("config/service-bindings.json", "{");
  EXPECT_FALSE(run(task()));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(fetches, 0);
}

TEST_F(ServiceTask, DeploysAnAutomaticIISSiteThroughTheIISDeployment) {
  ServiceBinding site;
  site.ID = "site-1";
  site.Domain = kDomain;
  site.Mode = kServiceModeIIS;
  // Not stored in the table: this site is known through the hook alone, at the moment a task asks
  // for it.
  site.Auto = true;
  keep(iisOps().autoIISBindingFunc.override([site](const std::string& domain, const std::string& id)
                                                -> Result<std::optional<ServiceBinding>> {
    if (domain != kDomain || id != "site-1") return std::nullopt;
    return site;
  }));
  std::vector<std::string> calls;
  keep(iisOps().deployIISServiceFunc.override([&](const std::string& chain, const std::string& key,
                                                  bool redirect,
                                                  const ServiceBinding& b) -> Result<std::string> {
    // Packs the four arguments into one text, so a single comparison shows that the binding, the
    // redirect wish, the key and the joined chain each arrived.
    calls.push_back(b.ID + (redirect ? " redirect" : "") + (key == leaf.keyPem ? " key" : "") +
                    (chain == leaf.certPem + "\n" + ca.certPem ? " chain" : ""));
    return fingerprint;
  }));
  PendingTask t = task("site-1");
  t.Redirect = true;
  EXPECT_TRUE(run(t));
  EXPECT_THAT(calls, ::testing::ElementsAre("site-1 redirect key chain"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Status, "success");
  EXPECT_TRUE(pemDeploys.empty());
}

}  // namespace
}  // namespace korvane::agent
