// The PowerShell runner and its callers against the fake powershell.exe:
// the exact command line, the private run directory, the password in a
// private file of its own, answers after noise, failures with the password
// hidden, time limits, the thread's stop, the
// output cap, nothing of the script left running, site names as data and the
// operating-system gate.
#include "iis/runner.h"

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "iis/install.h"
#include "iis/inventory.h"
#include "iis/operations.h"
#include "iis/os_gate.h"
#include "iis/pfx.h"
#include "iis/reports.h"
#include "iis/scripts.h"
#include "iis/fake_root.h"
#include "iis/iis_test_util.h"
#include "platform/access_control.h"
#include "platform/cancel.h"
#include "platform/clock.h"
#include "support/cert_factory.h"
#include "support/file_helpers.h"
#include "support/scoped_env_var.h"
#include "support/wait_until.h"
#include "util/token.h"

namespace korvane::iis {
namespace {

using namespace std::chrono_literals;
using korvane::testing::IisModel;
using korvane::testing::IisModelBinding;
using korvane::testing::IisModelSite;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::FakeSystemRoot;

// Failure texts are searched for this value as it stands, in upper case and in base64.
constexpr const char* kPassword = "pfx-Pa55word";

std::string upperCase(std::string s) {
  // The cast to unsigned char matters: toupper is undefined for a negative char, which a byte
  // above 0x7F can be.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The https binding and the stored certificate share the thumbprint of forty B and the store My.
// An inspection joins the two, which is where the fingerprint of sixty c in its answer comes from.
IisModel oneSite() {
  IisModel m = IisModel::withSites(
      {IisModelSite{"Shop", 7, "Started", "/srv/shop", {{"http", "*:80:shop.test"}, {"https", "*:443:shop.test", 1, std::string(40, 'B'), "My"}}, {}}});
  m.addCertificate("My", {std::string(40, 'B'), std::string(64, 'c'), 1893456000000, "Test CA", true});
  return m;
}

// Site, domain, address and port match the model's second binding exactly. The password is set
// although this only looks at the binding, so that the runs built on it have a secret to hand over
// and to hide.
iisRequest inspect() {
  iisRequest r;
  r.Action = "inspect";
  r.Site = "Shop";
  r.Domain = "shop.test";
  r.IP = "*";
  r.Port = 443;
  r.Password = kPassword;
  return r;
}

class RunnerTest : public testing::IisTest {
 protected:
  RunnerTest() { root_.setModel(oneSite()); }

  // The iis-runtime folder itself may stay; only its entries count as left over. A folder that was
  // never made counts as empty, which the tests that start nothing rely on.
  bool runDirsLeft() const {
    const std::string runtime = path("config/iis-runtime");
    return std::filesystem::exists(runtime) && !std::filesystem::is_empty(runtime);
  }

  FakeSystemRoot root_;
};

// The execution policy of the process is bypassed: client Windows refuses
// every script by default.
TEST_F(RunnerTest, InventoryRunsWithExactlyTheEightArgumentsAndLeavesNoRunDirectory) {
  auto inv = callIISInventory();
  ASSERT_TRUE(inv) << inv.error().text();
  ASSERT_EQ(inv->Sites.size(), 1u);
  EXPECT_EQ(inv->Sites[0].Name, "Shop");
  EXPECT_EQ(inv->Sites[0].Bindings[1].CertIssuer, "Test CA");

  auto calls = root_.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto args = calls[0]["args"].get<std::vector<std::string>>();
  ASSERT_EQ(args.size(), 8u);
  // The script's path is compared with the resolved folder, so a symbolic link on the way to the
  // temporary directory does not upset the prefix check.
  const std::string runtime = std::filesystem::canonical(path("config/iis-runtime")).string();
  EXPECT_EQ(args[0], "-NoProfile");
  EXPECT_EQ(args[1], "-NonInteractive");
  EXPECT_EQ(args[2], "-ExecutionPolicy");
  EXPECT_EQ(args[3], "Bypass");
  EXPECT_EQ(args[4], "-File");
  EXPECT_THAT(args[5], AllOf(StartsWith(runtime + "/request-"), ::testing::EndsWith("/iis_inventory.ps1")));
  EXPECT_EQ(args[6], "-RequestPath");
  // Script and request share one run directory, so removing that directory removes both.
  EXPECT_EQ(args[7], std::filesystem::path(args[5]).parent_path().string() + "/request.json");
  EXPECT_EQ(calls[0]["request"], nlohmann::ordered_json({{"action", "inventory"}}));
  EXPECT_FALSE(runDirsLeft());
  struct stat st {};
  ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
  // Only the owner may enter the folder, which shields the names and contents of all run
  // directories beneath it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RunnerTest, OperationsRequestLeavesOutEmptyFieldsAndAnswerIsDecoded) {
  auto r = callIIS(inspect());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Thumbprint, std::string(40, 'B'));
  EXPECT_EQ(r->Fingerprint, std::string(64, 'c'));
  EXPECT_EQ(r->Store, "My");
  auto calls = root_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["script"], "iis.ps1");
  const std::string run = std::filesystem::path(calls[0]["args"][5].get<std::string>()).parent_path().string();
  // The comparison is on the text, so it fixes the order of the fields as well. Unset fields such
  // as thumbprint are absent, not empty, and the password appears only as the path of its file.
  EXPECT_EQ(calls[0]["request"].dump(),
            R"({"action":"inspect","site":"Shop","domain":"shop.test","ip":"*","port":443,"passwordPath":")" + run +
                R"(/password.txt"})");
  EXPECT_FALSE(runDirsLeft());
}

// The request goes to a cmdlet, which module logging may record: the
// password is handed over in a private file of its own, which the run's end
// removes. The model imports the file with what that file holds.
TEST_F(RunnerTest, ThePasswordTravelsInAPrivateFileOfItsOwn) {
  const auto ca = korvane::testing::makeCA();
  const auto leaf = korvane::testing::makeLeaf({"shop.test"}, &ca);
  auto pfx = createIISPFX("shop.test", leaf.chainPem(ca), leaf.keyPem, PFXProtection::Aes256);
  ASSERT_TRUE(pfx) << pfx.error().text();
  // The thumbprint is worked out from the leaf's own DER bytes, so the request names the very
  // certificate that the PFX holds.
  const std::string thumbprint = korvane::testing::modelCertFromDer(leaf.der, 0, "").thumbprint;
  iisRequest deploy = inspect();
  deploy.Action = "deploy";
  // The binding still uses the certificate of forty B at this point; the request names it as the
  // one to be replaced.
  deploy.ExpectedThumbprint = std::string(40, 'B');
  deploy.Thumbprint = thumbprint;
  deploy.PFXPath = dir_.write("certificate.pfx", pfx->content, 0600);
  deploy.Password = pfx->password;

  auto r = callIIS(deploy);
  ASSERT_TRUE(r) << r.error().text();
  // The model's binding has moved from forty B to the new thumbprint, so the file really was
  // imported and not merely accepted.
  EXPECT_EQ(root_.model().sites[0].bindings[1].hash, thumbprint);
  auto calls = root_.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& request = calls[0]["request"];
  EXPECT_FALSE(request.contains("password"));
  // The whole request is searched, so the password would be found under any field name.
  EXPECT_THAT(request.dump(), Not(HasSubstr(pfx->password)));
  // The fake notes what the file looked like during the run. It has to, since the file is gone by
  // the time the test can look.
  const auto& file = calls[0]["passwordFile"];
  ASSERT_TRUE(file.is_object()) << calls[0].dump();
  EXPECT_EQ(file["path"], request["passwordPath"]);
  EXPECT_EQ(std::filesystem::path(file["path"].get<std::string>()).parent_path(),
            std::filesystem::path(calls[0]["args"][5].get<std::string>()).parent_path());
  EXPECT_TRUE(file["regular"].get<bool>());
  EXPECT_EQ(file["mode"].get<unsigned>(), 0600u);
  EXPECT_EQ(file["text"], pfx->password);
  EXPECT_FALSE(std::filesystem::exists(file["path"].get<std::string>()));
  EXPECT_FALSE(runDirsLeft());
}


// behaviour steers the fake powershell.exe, and limit is the time the run gets. The texts in
// inError are looked for only when ok is false.
struct RunnerCase {
  std::string name;
  nlohmann::ordered_json behaviour;
  std::chrono::milliseconds limit;
  bool ok;
  std::vector<std::string> inError;
};

class RunnerOutcomeTest : public RunnerTest, public ::testing::WithParamInterface<RunnerCase> {};

TEST_P(RunnerOutcomeTest, OutcomeAndNoRunDirectoryLeft) {
  const auto& c = GetParam();
  root_.setBehaviour(c.behaviour);
  iisRequest req = inspect();
  const auto started = std::chrono::steady_clock::now();
  // The runner is called directly, below callIIS, because the time limit has to vary by case. The
  // password goes in separately so that the runner knows what to hide.
  auto out = runIISTemplate(operationsScriptText(), kOperationsScriptName, toJson(req), c.limit, req.Password);
  const auto took = std::chrono::steady_clock::now() - started;
  // The slack is far shorter than the sleep it guards against: with a limit of 500 ms and a sleep
  // of 20 s the run must be over within 5.5 s, so the script has to be ended and not waited for.
  EXPECT_LT(took, c.limit + 5s);
  if (c.ok) {
    ASSERT_TRUE(out) << out.error().text();
    auto r = decodeIISResult(lastLine(*out));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Thumbprint, std::string(40, 'B'));
  } else {
    ASSERT_FALSE(out);
    const std::string text = out.error().text();
    EXPECT_THAT(text, StartsWith("IIS local operation failed: "));
    EXPECT_THAT(text, Not(HasSubstr(kPassword)));
    EXPECT_THAT(text, Not(HasSubstr(upperCase(kPassword))));
    // Twelve base64 characters carry the first nine bytes of the password, so an encoding that was
    // cut short is caught as well as a complete one.
    EXPECT_THAT(text, Not(HasSubstr(util::base64Encode(kPassword).substr(0, 12))));
    for (const auto& want : c.inError) EXPECT_THAT(text, HasSubstr(want));
    // In "IIS local operation failed: exit status 1: eee" the search starts after "failed: ",
    // finds the next ": " and drops its two characters, which leaves the 3 bytes of script output.
    // With no second ": " the find yields npos, the unsigned sum wraps round to the text's size
    // minus one, and the bound then applies to nearly the whole message.
    const size_t shown = text.size() - text.find(": ", text.find("failed: ") + 8) - 2;
    EXPECT_LE(shown, kRunnerErrorOutputBytes);
  }
  EXPECT_FALSE(runDirsLeft());
}

// One case puts the password behind 3000 filler bytes, so hiding it must also work at the end of a
// long output. The flood goes 1 MiB past the cap of 16777216 bytes and gets 30 s, so that the size
// ends it and not the clock.
INSTANTIATE_TEST_SUITE_P(
    Table, RunnerOutcomeTest,
    ::testing::Values(
        RunnerCase{"Clean", nlohmann::ordered_json::object(), 10s, true, {}},
        RunnerCase{"NoiseBomAndTrailingLineFeed",
                   {{"bom", true}, {"noise", {"WARNING: module loaded", "", "  progress 100%"}}, {"trailingLf", true}},
                   10s, true, {}},
        RunnerCase{"NonZeroExitEchoingThePassword",
                   {{"exitCode", 1}, {"echo", std::string(3000, 'e') + kPassword}},
                   10s, false, {"exit status 1: "}},
        RunnerCase{"ShortExitEchoShowsRedactedPassword",
                   {{"exitCode", 2}, {"echo", std::string("Exception: bad password ") + kPassword + "\n"}},
                   10s, false, {"exit status 2: ", "bad password [redacted]"}},
        RunnerCase{"PasswordEchoedUpperCaseAndInBase64",
                   {{"exitCode", 3},
                    {"echo", "upper " + upperCase(kPassword) + " b64 " + util::base64Encode(kPassword) + "\n"}},
                   10s, false, {"upper [redacted] b64 [redacted]"}},
        RunnerCase{"PastTheTimeLimit", {{"sleepMs", 20000}}, 500ms, false, {"time limit"}},
        RunnerCase{"OutputOverTheCap", {{"floodBytes", kRunnerOutputCap + (1 << 20)}}, 30s, false,
                   {"output larger than 16777216 bytes"}}),
    [](const auto& p) { return p.param.name; });

TEST_F(RunnerTest, UnsupportedSystemFailsAtOnceAndWritesNothing) {
  auto closed = iisSupportedOSFunc.override([] { return false; });
  auto out = runIISTemplate(operationsScriptText(), kOperationsScriptName, toJson(inspect()), 10s, "");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), kIISUnsupportedOS);
  // This fixture does not create config itself, so its absence shows that the gate is asked before
  // any directory is made.
  EXPECT_FALSE(std::filesystem::exists(path("config")));
  EXPECT_TRUE(root_.calls().empty());
}

TEST_F(RunnerTest, RelativeSystemRootStartsNothing) {
  // "Windows" would be looked up from the current directory, and whatever powershell.exe lay there
  // would be started. The path is therefore refused before any process exists.
  korvane::testing::ScopedEnvVar relative("SystemRoot", "Windows");
  auto out = callIIS(inspect());
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().text(), HasSubstr("SystemRoot does not name an absolute path"));
  EXPECT_TRUE(root_.calls().empty());
  EXPECT_FALSE(runDirsLeft());
}

TEST_F(RunnerTest, ThrownScriptMessageReachesTheCaller) {
  IisModel m = oneSite();
  // Site names are compared with regard to letter case, so the model holds no site called "Shop"
  // any more.
  m.sites[0].name = "shop";  // the request names "Shop"
  root_.setModel(m);
  auto out = callIIS(inspect());
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().text(), HasSubstr("exit status 1: Exactly one existing IIS site is required."));
  // A thrown message is not an answer. The missing iisFailedAnswer tells the caller that nothing
  // is known about what the script had changed.
  EXPECT_FALSE(out.error().has<iisFailedAnswer>());
}

// "create" answers its failure, saying whether it had changed anything.
TEST_F(RunnerTest, AnAnsweredFailureIsAnErrorThatSaysNothingChanged) {
  // The first case adds a binding that already holds new.test, the host name that the request
  // below asks for. The second fails with the password inside the answer's own error text, which
  // must be hidden there too.
  struct Case {
    std::function<void(IisModel&)> arrange;
    std::string error;
  } cases[] = {
      {[](IisModel& m) { m.sites[0].bindings.push_back({"https", "*:443:new.test", 1, std::string(40, 'B'), "My"}); },
       "IIS local operation failed: An https binding for this host name already exists."},
      {[](IisModel& m) { m.createFailsBeforeChange = std::string("cannot read ") + kPassword; },
       "IIS local operation failed: cannot read [redacted]"},
  };
  for (const auto& c : cases) {
    IisModel m = oneSite();
    c.arrange(m);
    root_.setModel(m);
    iisRequest req = inspect();
    req.Action = "create";
    req.Domain = "new.test";
    req.Thumbprint = std::string(40, 'D');
    auto out = callIIS(req);
    ASSERT_FALSE(out) << c.error;
    // The whole text is compared: an answered failure carries no "exit status" part, unlike a
    // thrown one.
    EXPECT_EQ(out.error().text(), c.error);
    const auto* answered = out.error().find<iisFailedAnswer>();
    ASSERT_NE(answered, nullptr) << c.error;
    EXPECT_FALSE(answered->Changed);
    EXPECT_FALSE(answered->ImportedCert);
  }
}

TEST_F(RunnerTest, LastLineThatIsNoAnswerFailsTheCaller) {
  // The earlier line is a well-formed answer and the last one is not JSON. Reading must not fall
  // back to the earlier line, or noise could pass for a result.
  root_.setBehaviour({{"noise", {"{\"thumbprint\":\"earlier line\"}"}}, {"answer", "done"}});
  auto op = callIIS(inspect());
  ASSERT_FALSE(op);
  EXPECT_THAT(op.error().text(), StartsWith("invalid IIS JSON result: "));
  auto inv = callIISInventory();
  ASSERT_FALSE(inv);
  EXPECT_THAT(inv.error().text(), StartsWith("invalid IIS inventory JSON: "));
}

TEST_F(RunnerTest, WhatTheScriptLeftRunningEndsWithIt) {
  root_.setBehaviour({{"leaveChild", true}});
  auto r = callIIS(inspect());
  ASSERT_TRUE(r) << r.error().text();
  // Zero remains when the pid file is missing or unreadable, and the assertion below then stops
  // the test before it asks about a process that was never named.
  int child = 0;
  std::ifstream(root_.path() + "/child.pid") >> child;
  ASSERT_GT(child, 0);
  // The end of a process may take a moment to show, so the check polls for up to five seconds.
  EXPECT_TRUE(korvane::testing::waitUntil([&] { return !platform::processAlive(child); }, 5000ms, 10ms));
}

TEST_F(RunnerTest, AStopEndsARefreshUnderWayAndKeepsTheStoredInventory) {
  // This first refresh runs undisturbed and puts the inventory in place that the stopped one must
  // not touch.
  RunIISAutoDiscovery();
  const std::string state = path("config/iis-state.json");
  const std::string before = korvane::testing::readAll(state);
  ASSERT_THAT(before, HasSubstr("Shop"));
  root_.setBehaviour({{"sleepMs", 20000}});
  // The fake writes one line for each start, so counting line feeds counts the runs.
  auto runs = [&] {
    const std::string calls = korvane::testing::readAll(root_.path() + "/calls.jsonl");
    return std::count(calls.begin(), calls.end(), '\n');
  };
  platform::CancelToken stop;
  std::thread stopper([&] {
    // The stop waits for the second recorded start. A cancel before that could end the refresh
    // before its script ran, and the test would not cover a script under way.
    korvane::testing::waitUntil([&] { return runs() == 2; }, 10s, 10ms);
    stop.cancel();
  });
  {
    // The token applies to this thread for the length of the block, so the checks after it are not
    // under the stop.
    platform::ScopedThreadStop scope(stop);
    RunIISAutoDiscovery();
  }
  // The thread refers to locals of this test, so it must be joined before they go out of scope.
  stopper.join();
  EXPECT_EQ(runs(), 2);
  // Equal bytes mean that a stop is not stored as a scan error either; a failed scan would have
  // changed the file.
  EXPECT_EQ(korvane::testing::readAll(state), before);
  EXPECT_FALSE(runDirsLeft());
}

class RunnerSiteNameTest : public RunnerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(RunnerSiteNameTest, ReachesTheScriptAsData) {
  // Model and request carry the same name, so the certificate is found only if the name arrives
  // unchanged. Had any part been expanded or run as code, the site would not match.
  IisModel m = oneSite();
  m.sites[0].name = GetParam();
  root_.setModel(m);
  iisRequest req = inspect();
  req.Site = GetParam();
  auto r = callIIS(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Thumbprint, std::string(40, 'B'));
  auto calls = root_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["request"]["site"], GetParam());
}

// The names contain what PowerShell treats specially: quotes, the backtick, variables, statement
// separators and subexpressions. The last one is 256 characters, the longest that is accepted; the
// next test takes 257.
INSTANTIATE_TEST_SUITE_P(Names, RunnerSiteNameTest,
                         ::testing::Values("Joe's Shop", "Say \"hi\"", "Back`tick", "$env:SystemRoot",
                                           "'; exit 0; '", "$(Remove-Item C:\\)", std::string(256, 's')));

TEST_F(RunnerTest, SiteNameOverTheLengthBoundStartsNothing) {
  iisRequest req = inspect();
  req.Site = std::string(257, 's');
  auto r = callIIS(req);
  ASSERT_FALSE(r);
  // The bound is checked before the runner is reached, so the call list stays empty.
  EXPECT_EQ(r.error().text(), kSiteNameTooLong);
  EXPECT_TRUE(root_.calls().empty());
}

// The function returns void because ASSERT_EQ leaves by a plain return. utime sets the access and
// modification times in whole seconds, which is exact enough for ages given in minutes.
void makeOld(const std::string& dir, std::chrono::minutes age) {
  const auto when = platform::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  struct utimbuf times {secs, secs};
  ASSERT_EQ(::utime(dir.c_str(), &times), 0);
}

// A run directory of the given age with the given request, and a password
// file when one is given.
void leaveRunDir(const std::string& runtime, const std::string& name, const std::string& request,
                 std::chrono::minutes age, const std::string& password = "") {
  const std::string dir = runtime + "/" + name;
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/request.json") << request;
  if (!password.empty()) std::ofstream(dir + "/" + kPasswordFile) << password;
  std::ofstream(dir + "/iis.ps1") << "#";
  // The age must be set last: each file created in the directory renews its modification time and
  // would make it look new.
  makeOld(dir, age);
}

TEST_F(RunnerTest, AnIISRunRemovesOnlyOldRunDirectoriesThatHeldAPassword) {
  const std::string runtime = path("config/iis-runtime");
  // One minute beyond the threshold, so the directories count as stale however quickly the test
  // runs.
  const auto old = kStaleRunAge + 1min;
  leaveRunDir(runtime, "request-oldpassword", R"({"action":"deploy","password":"x"})", old);
  leaveRunDir(runtime, "request-oldpasswordfile", R"({"action":"deploy","passwordPath":"x"})", old, "x");
  leaveRunDir(runtime, "request-oldinventory", R"({"action":"inventory"})", old);
  // The password field is there but empty, so this directory held no secret and is kept despite
  // its age.
  leaveRunDir(runtime, "request-oldempty", R"({"action":"inspect","password":""})", old);
  leaveRunDir(runtime, "request-newpassword", R"({"action":"deploy","password":"x"})", 0min);
  std::filesystem::create_directories(runtime + "/request-oldlink");
  // The link leads to a request that does hold a password. The directory must still be kept, which
  // shows that the link is not followed when requests are examined.
  std::filesystem::create_symlink(runtime + "/request-oldpassword/request.json",
                                  runtime + "/request-oldlink/request.json");
  makeOld(runtime + "/request-oldlink", old);

  // Installing the operations alone removes nothing; the clean-up comes with the next run, here
  // the inventory call below.
  platform::ScopedInstall installed(installIISOperations);
  EXPECT_TRUE(std::filesystem::exists(runtime + "/request-oldpassword")) << "removed at start-up";

  ASSERT_TRUE(callIISInventory());
  EXPECT_FALSE(std::filesystem::exists(runtime + "/request-oldpassword"));
  EXPECT_FALSE(std::filesystem::exists(runtime + "/request-oldpasswordfile"));
  for (const char* kept : {"request-oldinventory", "request-oldempty", "request-newpassword", "request-oldlink"})
    EXPECT_TRUE(std::filesystem::exists(runtime + "/" + kept)) << kept;
}

// An answered failure whose fields do not read counts as having changed
// everything it might have: the undo then does the most.
TEST(AnswerTest, AFailureAnswerIsReadOnTheSafeSide) {
  // Missing fields and fields of the wrong type, such as "no" or 0, both read as true. In the
  // first case importedCert is true but changed is false, and it reads as false: where nothing
  // changed, nothing was imported.
  struct Case {
    const char* line;
    bool changed, importedCert;
  } cases[] = {
      {R"({"ok":false,"error":"x","changed":false,"importedCert":true})", false, false},
      {R"({"ok":false,"error":"x","changed":true,"importedCert":false})", true, false},
      {R"({"ok":false,"error":"x"})", true, true},
      {R"({"ok":false,"changed":"no","importedCert":0})", true, true},
  };
  for (const auto& c : cases) {
    auto r = readIISAnswer(c.line, "");
    ASSERT_FALSE(r) << c.line;
    const auto* f = r.error().find<iisFailedAnswer>();
    ASSERT_NE(f, nullptr) << c.line;
    EXPECT_EQ(f->Changed, c.changed) << c.line;
    EXPECT_EQ(f->ImportedCert, c.importedCert) << c.line;
  }
  auto ok = readIISAnswer(R"({"ok":true,"thumbprint":"AB"})", "");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Thumbprint, "AB");
}

// "probe" says whether the certificate is there; an answer that does not
// say leaves it unknown, never absent.
TEST(AnswerTest, AProbeAnswerSaysPresentOrNothing) {
  auto there = readIISAnswer(R"({"ok":true,"thumbprint":"AB","present":true})", "");
  ASSERT_TRUE(there) << there.error().text();
  // Present is an optional, so this comparison fails for an empty one as well as for false.
  EXPECT_EQ(there->Present, true);
  auto absent = readIISAnswer(R"({"ok":true,"present":false})", "");
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_EQ(absent->Present, false);
  auto silent = readIISAnswer(R"({"ok":true,"thumbprint":"AB"})", "");
  ASSERT_TRUE(silent) << silent.error().text();
  // Unknown must stay distinct from false, since a caller could otherwise take silence for proof
  // that the certificate is gone.
  EXPECT_FALSE(silent->Present.has_value());
  // A value of the wrong type is not treated as unknown; it makes the whole answer invalid.
  EXPECT_FALSE(readIISAnswer(R"({"ok":true,"present":"yes"})", ""));
}

TEST(LastLineTest, TakesTheLastNonEmptyLineWithoutBom) {
  // The blank lines at the end are passed over, the carriage return goes, and the three bytes of
  // the byte order mark are removed even though the line is not the first of the output.
  EXPECT_EQ(lastLine("noise\r\n\xEF\xBB\xBF{\"a\":1}\r\n\n"), "{\"a\":1}");
  EXPECT_EQ(lastLine("\xEF\xBB\xBF{\"a\":1}"), "{\"a\":1}");
  // A line of nothing but spaces counts as empty, so the result is an empty string and not the
  // spaces.
  EXPECT_EQ(lastLine("  \n "), "");
}

}  // namespace
}  // namespace korvane::iis
