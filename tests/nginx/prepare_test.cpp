// HTTP-01 preparation without port 80: the probe's address and host,
// prepare errors, planning, and whole batches over a scan of the
// configuration file with a scripted nginx.
#include "support/fake_clock.h"
#include "nginx/managed/prepare.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/deploy_errors.h"
#include "agent/work_dir.h"
#include "config/store.h"
#include "nginx/managed/managed_dirs.h"
#include "nginx/instance/command.h"
#include "nginx/managed/probe.h"
#include "nginx/discovery/registry.h"
#include "nginx/discovery/registry_lookup.h"
#include "nginx/discovery/reports.h"
#include "nginx/discovery/scan_support.h"
#include "nginx/discovery/site_scan.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/fake_processes.h"
#include "support/file_helpers.h"
#include "support/nginx_instance.h"
#include "support/scoped_env_var.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/hex.h"

namespace korvane::nginx {
namespace {

namespace fs = std::filesystem;
using korvane::testing::NginxInstance;
using korvane::testing::readAll;
using korvane::testing::TempDir;
using korvane::testing::writeAll;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- probe address and host ------------------------------------------------

struct AddressCase {
  std::vector<std::string> listens;
  // Empty when none of the listens gives an address on port 80, as with other ports and unix
  // sockets.
  std::optional<std::string> want;
};

TEST(ProbeAddress, FollowsThePort80Listens) {
  const std::vector<AddressCase> cases = {
      {{}, "127.0.0.1:80"},
      {{"192.0.2.7:80", "80"}, "127.0.0.1:80"},
      {{"192.0.2.7:80"}, "192.0.2.7:80"},
      {{"192.0.2.7"}, "192.0.2.7:80"},
      {{"[::]:80", "192.0.2.7:80"}, "[::1]:80"},
      {{"192.0.2.7:80", "[::]:80"}, "[::1]:80"},  // a wildcard answers at once
      {{"[2001:db8::5]:80"}, "[2001:db8::5]:80"},
      {{"*:80"}, "127.0.0.1:80"},
      {{"0.0.0.0:80"}, "127.0.0.1:80"},
      {{"8080"}, std::nullopt},
      {{"127.0.0.1:8080", "443"}, std::nullopt},
      {{"unix:/run/nginx.sock"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = probeAddress(c.listens);
    // The rows have no names, so the joined listens tell which one failed.
    std::string listed;
    for (const auto& l : c.listens) listed += l + " ";
    EXPECT_EQ(got, c.want) << listed;
  }
}

TEST(ProbeHost, TakesTheFirstRealServerName) {
  auto site = [](std::vector<std::string> names) {
    NginxSite s;
    s.Domain = "fallback.test";
    s.ServerNames = std::move(names);
    return s;
  };
  EXPECT_EQ(probeHost(site({"_", "*.a.test", "~^w+\\.a$", "$host", "WWW.A.Test", "b.test"})),
            "www.a.test");
  // "localhost" and address literals do not count as real names either, so the result falls back
  // to the site's Domain.
  EXPECT_EQ(probeHost(site({"localhost", "192.0.2.1", "_"})), "fallback.test");
  EXPECT_EQ(probeHost(site({})), "fallback.test");
}

// ---- prepare error texts and their records ---------------------------------------

TEST(PrepareErrorMessage, NamesTheReasonAndTheWrappedError) {
  using agent::NginxDeployError;
  struct Case {
    Error err;
    std::string want;
  };
  // A known reason code selects the text before the colon, and the wrapped error supplies the text
  // after it. A deploy error with another code, here tls_verify_failed, gets the general HTTP
  // preparation text, and an error that is no deploy error passes through unchanged.
  const std::vector<Case> cases = {
      {NginxDeployError("nginx_config_failed", Error("bad include")),
       "nginx -t 检查未通过，已恢复原配置：bad include"},
      {NginxDeployError("reload_failed", Error("signal")), "nginx 重载失败，已恢复原配置：signal"},
      {NginxDeployError("deploy_locked", Error("lock")),
       "另一个配置变更正在进行或上次变更未完成，请运行 nginx-recover：lock"},
      {NginxDeployError("rollback_failed", Error("restore")),
       "变更失败且自动恢复失败，请登录服务器检查：restore"},
      {NginxDeployError("write_failed", Error("disk full")), "写入配置文件失败：disk full"},
      {NginxDeployError("tls_verify_failed", Error("tls")), "准备 HTTP 验证失败：tls"},
      // Found below other wrapping; the text after the colon is its cause only.
      {Error::wrap("outer", NginxDeployError("write_failed", Error::wrap("open", Error("EIO")))),
       "写入配置文件失败：open: EIO"},
      {Error("该站点已不在当前 nginx 配置中"), "该站点已不在当前 nginx 配置中"},
  };
  for (const auto& c : cases) EXPECT_EQ(prepareErrorMessage(c.err), c.want);

  // 899 ASCII bytes, then a three-byte character across the 900th byte.
  const std::string longText = std::string(899, 'x') + "验" + std::string(98, 'y');
  // 899 + 3 + 98 = 1000 holds only if the source literal is encoded as UTF-8; with another
  // encoding the next check would not test a split character.
  ASSERT_EQ(longText.size(), 1000u);
  // A plain cut at 900 bytes would keep one byte of the three-byte character. The whole character
  // is dropped instead, which leaves 899 bytes of valid UTF-8.
  EXPECT_EQ(prepareErrorMessage(Error(longText)), std::string(899, 'x'));
}

class PrepareErrorRecordTest : public ::testing::Test {
 protected:
  // Loads the registry again on each call, so the checks see what setPrepareError has stored. The
  // function returns a value, which rules out ASSERT macros; a failed load is reported and yields
  // an empty map.
  std::map<std::string, prepareFailure> stored() const {
    auto r = loadNginxRegistry();
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->PrepareErrors : std::map<std::string, prepareFailure>{};
  }

  // The registry path is relative to the working directory, so each test needs a directory of its
  // own.
  agent::testing::InTempDir cwd_;
  // Whole seconds, so that comparing a stored time for equality does not depend on fractions
  // surviving the trip through the file.
  platform::TimePoint now_ =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Reads now_ at each call, so a test moves time by assigning to now_. It is declared after now_
  // because members are initialised in that order.
  korvane::testing::FakeClock clock_{[this] { return now_; }};
};

TEST_F(PrepareErrorRecordTest, StoresShowsForTwoMinutesAndForgetsAfterAnHour) {
  // An empty block ID has nothing to be filed under; the call does not even create the registry
  // file.
  setPrepareError("", "ignored");
  EXPECT_FALSE(fs::exists("config/nginx-bindings.json"));

  setPrepareError("block-a", "first failure");
  // Kept apart because now_ moves on below, while the ages are all measured from this moment.
  const platform::TimePoint failedAt = now_;
  auto errors = stored();
  ASSERT_EQ(errors.count("block-a"), 1u);
  EXPECT_EQ(errors["block-a"].Message, "first failure");
  EXPECT_EQ(errors["block-a"].At, failedAt);
  // The two-minute limit is inclusive: at 120 seconds the message still shows, at 121 it is empty.
  // The record itself stays in the registry after that.
  EXPECT_EQ(agent::activePrepareError(errors, "block-a", failedAt + std::chrono::seconds(120)),
            "first failure");
  EXPECT_EQ(agent::activePrepareError(errors, "block-a", failedAt + std::chrono::seconds(121)), "");

  now_ += std::chrono::minutes(59);
  // 899 bytes and two three-byte characters make 905, so the stored message is cut at a character
  // boundary just like the displayed one.
  setPrepareError("block-b", std::string(899, 'x') + "验证");
  EXPECT_EQ(stored()["block-b"].Message, std::string(899, 'x'));
  EXPECT_EQ(stored().count("block-a"), 1u);  // not yet an hour old

  // block-a is now 3601 seconds old and gets dropped, while block-b, stored at 59 minutes, is only
  // 61 seconds old and stays.
  now_ = failedAt + std::chrono::hours(1) + std::chrono::seconds(1);
  setPrepareError("block-c", "third");
  errors = stored();
  EXPECT_EQ(errors.count("block-a"), 0u);
  EXPECT_EQ(errors.count("block-b"), 1u);

  // An empty message clears the record of this block and leaves the others as they are.
  setPrepareError("block-b", "");
  EXPECT_EQ(stored().count("block-b"), 0u);
  EXPECT_EQ(stored().count("block-c"), 1u);
}

TEST_F(PrepareErrorRecordTest, AnUnreadableRegistryIsLeftAloneAndBadBytesDoNotLoseTheWrite) {
  fs::create_directories("config");
  writeAll("config/nginx-bindings.json", "{ not json");
  agent::testing::CapturedLog log;
  // A registry that cannot be parsed must not be replaced by one holding just this error, since
  // its other contents would be lost. The call gives up without touching the file or logging
  // anything.
  setPrepareError("block-a", "failure");
  EXPECT_EQ(readAll("config/nginx-bindings.json"), "{ not json");
  EXPECT_EQ(log.text(), "");

  // With the broken file gone, the next call starts a new registry.
  fs::remove("config/nginx-bindings.json");
  // Neither 0xff nor 0xfe can occur in UTF-8. Each is stored as one replacement character, EF BF
  // BD, so two bad bytes become two characters and the rest of the message survives.
  setPrepareError("block-a", "nginx said \xff\xfe here");
  EXPECT_EQ(stored()["block-a"].Message, "nginx said \xEF\xBF\xBD\xEF\xBF\xBD here");
}

// ---- planning and whole batches over a scripted nginx ---------------------------

// Answers "test" and "reload" as told and records every call.
struct ScriptedNginx {
  std::vector<std::string> calls;
  // Tests replace this to make chosen actions fail; by default each action succeeds.
  std::function<Status(const NginxSettings&, const std::string&)> answer =
      [](const NginxSettings&, const std::string&) -> Status { return {}; };
  // The returned function holds a pointer to this object, which must therefore outlive it. The
  // action is recorded before it is answered, so failed calls appear in calls as well.
  NginxRunner runner() {
    return [this](const NginxSettings& s, const std::string& action) {
      calls.push_back(action);
      return answer(s, action);
    };
  }
};

// Four blocks in all: a.test and b.test listen on port 80 and can be prepared, c.test listens only
// on 8080, and d.test redirects everything by a rewrite at server level. The tests expect the last
// two to be refused.
constexpr const char* kTwoBlocks =
    "http {\n"
    "    server {\n        listen 80;\n        server_name a.test www.a.test;\n    }\n"
    "    server {\n        listen 80;\n        server_name b.test;\n    }\n"
    "    server {\n        listen 8080;\n        server_name c.test;\n    }\n"
    "    server {\n        listen 80;\n        server_name d.test;\n        root /srv/d;\n"
    "        rewrite ^ https://$host$request_uri permanent;\n    }\n"
    "}\n";

class PrepareBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config::InitConfig());
    // In this mode sites without a local binding may be prepared too; the local approval test
    // switches it over.
    ASSERT_TRUE(config::SetConfig("", "approval_mode", "auto"));
    fs::create_directories(root_.path() + "/nginx/conf");
    // The binary is just a text file with execute permission. Scan and runner are both scripted,
    // so these tests do not start it.
    settings_ = {root_.write("nginx-bin", "binary", 0755), root_.path() + "/nginx/conf/nginx.conf",
                 root_.path() + "/nginx", "127.0.0.1:443"};
    writeAll(settings_.Config, kTwoBlocks);
    // The overrides are members and already active here, so this scan parses the file written
    // above. It also stores the scan records from which prepareBindings later finds a site by its
    // binding ID.
    auto sites = rescanNginxInstance(settings_);
    ASSERT_TRUE(sites) << sites.error().text();
    for (const auto& s : sites->sites) {
      ids_[s.Domain] = s.BindingID;
      blocks_[s.Domain] = s.BlockID;
      instance_ = s.InstanceID;
    }
  }

  prepareResults prepare(const std::vector<std::string>& domains) {
    std::vector<std::string> ids;
    // A domain the scan did not find is passed on as the ID itself, which lets tests ask for
    // unknown or malformed IDs such as "gone".
    for (const auto& d : domains) ids.push_back(ids_.count(d) ? ids_[d] : d);
    return prepareBindings(ids, nginx_.runner());
  }
  std::string managed() const { return nginxManagedDir(settings_); }
  // n counts the drawn snippet IDs, not the blocks: whichever block first needs a new snippet gets
  // number 0.
  std::string snippet(int n) const { return managed() + "/sites/" + snippetIds_[n] + ".conf"; }
  // The exact text expected directly after a block's opening brace, so whole files can be compared
  // byte for byte.
  std::string includeOf(int n) const {
    return "\n    include " + snippet(n) + "; # managed by brisval";
  }
  // Tells a missing result, "(missing)", from success, the empty string. The domain must be one
  // the scan found, because at() throws otherwise; results for other IDs are read from the map
  // directly.
  std::string errorOf(const prepareResults& r, const std::string& domain) const {
    auto it = r.find(ids_.at(domain));
    if (it == r.end()) return "(missing)";
    return it->second.Err ? it->second.Err->text() : "";
  }

  agent::testing::InTempDir cwd_;
  TempDir root_;
  NginxSettings settings_;
  std::map<std::string, std::string> ids_, blocks_;
  std::string instance_;
  ScriptedNginx nginx_;
  std::vector<std::string> snippetIds_ = {"00000000000000a1", "00000000000000b2",
                                          "00000000000000c3"};
  size_t nextSnippet_ = 0;
  // The operand of decltype is not evaluated, so it only names the guard's type; the call after
  // the equals sign installs the override. IDs are handed out in list order, and at() throws if a
  // fourth is drawn.
  decltype(newSnippetIDFunc.override({})) snippetIds = newSnippetIDFunc.override(
      [this]() -> Result<std::string> { return snippetIds_.at(nextSnippet_++); });
  // Parses the configuration as it stands at each call, so a rescan sees includes that earlier
  // plans added or took back.
  decltype(discoverNginxFunc.override({})) scan_ =
      discoverNginxFunc.override([this](const NginxSettings& s) -> Result<std::vector<NginxSite>> {
        ++scans_;
        if (scanFails_) return fail("nginx -T failed");
        return sitesFromNginxSource(s, s.Config, readAll(s.Config));
      });
  int scans_ = 0;
  bool scanFails_ = false;
  std::vector<std::string> probed_;
  std::map<std::string, std::string> probeFailures_;  // by domain
  decltype(probePreparedSiteFunc.override({})) probe_ = probePreparedSiteFunc.override(
      [this](const std::string& dir, const NginxSite& site) -> Status {
        EXPECT_EQ(dir, managed());
        // Recorded before the outcome is chosen, so failed probes are listed too.
        probed_.push_back(site.Domain);
        if (auto f = probeFailures_.find(site.Domain); f != probeFailures_.end())
          return fail(f->second);
        return {};
      });
  korvane::testing::FakeProcesses procs_;  // no nginx workers to share files with
  // Refers to procs_ and so is declared after it; members are destroyed in reverse order, which
  // ends the override first.
  platform::ScopedProcessApi useProcs_{procs_};
};

TEST_F(PrepareBatchTest, TwoNamesOfOneBlockShareOnePlanAndOneSnippet) {
  auto r = prepare({"a.test", "www.a.test"});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(errorOf(r, "a.test"), "");
  EXPECT_EQ(errorOf(r, "www.a.test"), "");
  EXPECT_EQ(r[ids_["a.test"]].BlockID, blocks_["a.test"]);
  EXPECT_EQ(r[ids_["www.a.test"]].BlockID, blocks_["a.test"]);
  // The calls are per plan and not per name: two names still cause only one reload, and the probe
  // runs once, under the first name.
  EXPECT_THAT(nginx_.calls, ElementsAre("test", "test", "reload"));
  EXPECT_THAT(probed_, ElementsAre("a.test"));

  const std::string config = readAll(settings_.Config);
  // 8 is the length of "server {", so the include lands right behind the brace of the first block
  // and every other byte stays the same.
  const std::string want = std::string(kTwoBlocks).insert(
      std::string(kTwoBlocks).find("server {") + 8, includeOf(0));
  EXPECT_EQ(config, want);
  // With ^~ nginx takes this prefix without trying regular expression locations. root appends the
  // full request path, so challenge files are looked up under acme/.well-known/acme-challenge/ in
  // the managed directory.
  EXPECT_EQ(readAll(snippet(0)),
            "# managed by brisval; generated file, local edits are overwritten\n"
            "location ^~ /.well-known/acme-challenge/ {\n"
            "    default_type text/plain;\n"
            "    root " + managed() + "/acme;\n"
            "}\n");
  EXPECT_EQ(korvane::testing::modeOf(snippet(0)), 0644u);
  EXPECT_FALSE(fs::exists(snippet(1)));

  // The stored scan shows the change, and the block now counts as prepared:
  // a second request changes nothing, but the probe still has to pass.
  auto rec = loadNginxRegistry()->Scans.at(ids_["a.test"]);
  EXPECT_TRUE(rec.Site.Managed);
  EXPECT_TRUE(rec.Site.AcmeHTTP);
  // Cleared so that the check below sees only the calls of the second request. probed_ is kept and
  // therefore lists both probes.
  nginx_.calls.clear();
  auto again = prepare({"www.a.test"});
  EXPECT_EQ(errorOf(again, "www.a.test"), "");
  EXPECT_THAT(nginx_.calls, ::testing::IsEmpty());
  EXPECT_EQ(readAll(settings_.Config), want);
  EXPECT_THAT(probed_, ElementsAre("a.test", "www.a.test"));
}

TEST_F(PrepareBatchTest, ABlockThatBreaksTheTestIsTriedAloneAndKeepsOthersFromNothing) {
  // Prepare a first, so it is managed with its snippet in place.
  ASSERT_EQ(errorOf(prepare({"a.test"}), "a.test"), "");
  nginx_.calls.clear();
  probed_.clear();
  // nginx -t fails whenever b.test's block carries the include.
  nginx_.answer = [this](const NginxSettings& s, const std::string& action) -> Status {
    const std::string text = readAll(s.Config);
    const size_t b = text.find("server_name b.test");
    const size_t open = text.rfind("server {", b);
    if (action == "test" && text.substr(open, b - open).find("managed by brisval") !=
                                std::string::npos)
      return fail("unknown directive in b.test");
    return {};
  };
  // A second plan: a block with a managed include whose snippet went missing.
  fs::remove(snippet(0));
  auto r = prepare({"b.test", "www.a.test", "c.test", "d.test", "gone"});
  EXPECT_THAT(errorOf(r, "b.test"),
              StartsWith("nginx_config_failed: unknown directive in b.test"));
  EXPECT_EQ(prepareErrorMessage(*r[ids_["b.test"]].Err),
            "nginx -t 检查未通过，已恢复原配置：unknown directive in b.test; previous files "
            "restored");
  EXPECT_EQ(errorOf(r, "www.a.test"), "");
  EXPECT_EQ(errorOf(r, "c.test"),
            "该站点不能使用 HTTP 验证：仅自动启用标准 80 端口站点；自定义监听请先手动配置");
  EXPECT_EQ(r[ids_["d.test"]].Err->text(), kPrepareNoPort80);
  EXPECT_EQ(r["gone"].BlockID, "");
  EXPECT_EQ(r["gone"].Err->text(), kSiteNotScanned);

  // Together (fails), b alone (fails), a alone (passes) and its probe.
  EXPECT_EQ(std::count(nginx_.calls.begin(), nginx_.calls.end(), "reload"), 1);
  EXPECT_THAT(probed_, ElementsAre("www.a.test"));
  EXPECT_TRUE(fs::exists(snippet(0)));  // rewritten at the same path
  const std::string config = readAll(settings_.Config);
  // Equal first and last positions mean that the text occurs no more than once, so b.test's
  // include was taken out again and a.test's was not doubled.
  EXPECT_EQ(config.find("managed by brisval"), config.rfind("managed by brisval"));
  EXPECT_FALSE(fs::exists(snippet(1)));
}

TEST_F(PrepareBatchTest, AManagedBlockIsPreparedAtOnceEvenWhenOtherPlansFail) {
  ASSERT_EQ(errorOf(prepare({"a.test"}), "a.test"), "");
  // Only the first reload fails. The && counts reloads alone, and the count starts after a.test
  // has been prepared, so the failing one belongs to b.test.
  nginx_.answer = [reloads = 0](const NginxSettings&, const std::string& action) mutable {
    return action == "reload" && ++reloads == 1 ? Status(fail("no master")) : Status{};
  };
  // b.test comes first in the request, yet its failure must not reach a.test, which needs no
  // change to the files.
  auto r = prepare({"b.test", "a.test"});
  EXPECT_EQ(errorOf(r, "a.test"), "");
  EXPECT_THAT(errorOf(r, "b.test"), StartsWith("reload_failed: "));
  EXPECT_FALSE(fs::exists(snippet(1)));
}

TEST_F(PrepareBatchTest, AFailedProbeKeepsTheSnippetAndIsNotForgottenOnRetry) {
  probeFailures_["a.test"] = "probe got HTTP 404";
  auto r = prepare({"a.test"});
  EXPECT_EQ(errorOf(r, "a.test"), "probe got HTTP 404");
  EXPECT_EQ(r[ids_["a.test"]].BlockID, blocks_["a.test"]);
  // Unlike a failed test or reload, a failed probe does not roll back: snippet and include stay,
  // and a later request can succeed by the probe alone.
  EXPECT_TRUE(fs::exists(snippet(0)));
  EXPECT_THAT(readAll(settings_.Config), HasSubstr(includeOf(0)));

  // Nothing changes on the retry, yet the block is not reported ready while
  // the probe still fails.
  nginx_.calls.clear();
  EXPECT_EQ(errorOf(prepare({"a.test"}), "a.test"), "probe got HTTP 404");
  EXPECT_THAT(nginx_.calls, ::testing::IsEmpty());
  probeFailures_.clear();
  EXPECT_EQ(errorOf(prepare({"a.test"}), "a.test"), "");
}

TEST_F(PrepareBatchTest, RescanAndRegistryFailuresNameTheScannedBlock) {
  scanFails_ = true;
  auto r = prepare({"a.test", "b.test"});
  // No plan was made, but the result still names the block, taken from the scan stored in SetUp.
  EXPECT_EQ(r[ids_["a.test"]].BlockID, blocks_["a.test"]);
  EXPECT_EQ(errorOf(r, "b.test"), "重新扫描 nginx 配置失败：nginx -T failed");
  scanFails_ = false;

  // A scan record whose instance left the registry.
  ASSERT_TRUE(updateNginxRegistry([](nginxRegistry& reg) -> Status {
    reg.Instances.clear();
    return {};
  }));
  // "bad id!" is not a well-formed binding ID; it gets a different error from an unknown one and
  // names no block.
  r = prepare({"a.test", "bad id!"});
  EXPECT_EQ(r[ids_["a.test"]].BlockID, blocks_["a.test"]);
  EXPECT_EQ(errorOf(r, "a.test"), kInstanceGone);
  EXPECT_EQ(r["bad id!"].BlockID, "");
  EXPECT_EQ(r["bad id!"].Err->text(), kInvalidBindingID);
  EXPECT_THAT(nginx_.calls, ::testing::IsEmpty());
}

TEST_F(PrepareBatchTest, LocalApprovalPreparesOnlyLocallyAuthorisedSites) {
  ASSERT_TRUE(config::SetConfig("", "approval_mode", "local"));
  auto bind = [&](const std::string& domain, bool automatic) {
    NginxBinding b{.ID = ids_[domain], .Domain = domain, .InstanceID = instance_, .Mode = "http",
                   .Settings = settings_, .Auto = automatic};
    // ASSERT_TRUE returns from the lambda only, so the test itself goes on after a failed save.
    ASSERT_TRUE(saveNginxBinding(b));
  };
  bind("a.test", /*automatic=*/true);
  bind("b.test", /*automatic=*/false);
  const std::string before = readAll(settings_.Config);
  auto r = prepare({"a.test", "www.a.test", "b.test"});
  EXPECT_EQ(errorOf(r, "a.test"), kPrepareNeedsLocalApproval);
  EXPECT_EQ(errorOf(r, "www.a.test"), kPrepareNeedsLocalApproval);
  EXPECT_EQ(errorOf(r, "b.test"), "");
  EXPECT_THAT(probed_, ElementsAre("b.test"));
  std::string want = before;
  // The inner find locates the first block, the outer one starts a character later and finds the
  // second, which is b.test's. It gets snippet 0 because the refused block draws no ID.
  want.insert(want.find("server {", want.find("server {") + 1) + 8, includeOf(0));
  EXPECT_EQ(readAll(settings_.Config), want);
}

TEST_F(PrepareBatchTest, SnippetNamesThatCannotBeDrawnFailOnlyTheirBlock) {
  // Replaces the fixture's override until this test body ends.
  auto ids = newSnippetIDFunc.override([]() -> Result<std::string> { return fail("no entropy"); });
  auto r = prepare({"a.test", "b.test"});
  EXPECT_EQ(errorOf(r, "a.test"), "no entropy");
  EXPECT_EQ(r[ids_["b.test"]].BlockID, blocks_["b.test"]);
  // Without a snippet name there is no plan to apply, so nginx is not asked to test or reload.
  EXPECT_THAT(nginx_.calls, ::testing::IsEmpty());
}

// ---- retries against a real nginx ------------------------------------------------

// The first block prepares alone; the second clashes with the snippet's
// location. Its retry must see the file as the first retry left it, so
// nginx -t's own complaint is what it reports.
TEST(PrepareRetry, EachPlanAloneIsPlannedOnTheFilesAsTheyNowStand) {
  if (!NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
  agent::testing::InTempDir cwd;
  ASSERT_TRUE(config::InitConfig());
  ASSERT_TRUE(config::SetConfig("", "approval_mode", "auto"));
  NginxInstance nginx;
  auto started = nginx.start(
      "server {\n  listen 127.0.0.1:@PORT0@;\n  server_name a.test;\n}\n"
      "server {\n  listen 127.0.0.1:@PORT0@;\n  server_name b.test;\n"
      "  location ^~ /.well-known/acme-challenge/ {\n    return 404;\n  }\n}\n");
  ASSERT_TRUE(started) << started.error().text();
  const std::string port = std::to_string(nginx.port(0));
  // The loopback listen stands in for port 80, which a test may not take.
  auto scan = discoverNginxFunc.override(
      [port](const NginxSettings& s) -> Result<std::vector<NginxSite>> {
        auto sites = DiscoverNginx(s);
        if (!sites) return sites;
        for (auto& site : *sites) {
          // Only servers listening on exactly the test port are altered; other sites keep what the
          // real scan said about them.
          if (site.Listens != std::vector<std::string>{"127.0.0.1:" + port}) continue;
          site.Reason.clear();
          site.AcmeHTTPEligible = true;
          // Tied to Managed so that a rescan after the change reports the block as prepared, while
          // an untouched one still needs a plan.
          site.AcmeHTTP = site.Managed;
        }
        return sites;
      });
  // The probe always passes here because nothing in this test serves port 80; the outcome rests on
  // nginx -t and the reload.
  auto probe = probePreparedSiteFunc.override(
      [](const std::string&, const NginxSite&) -> Status { return {}; });
  const NginxSettings settings{nginx.binary(), nginx.config(), nginx.prefix(), "127.0.0.1:443"};
  auto scanned = rescanNginxInstance(settings);
  ASSERT_TRUE(scanned) << scanned.error().text();
  const auto* sites = &scanned->sites;
  ASSERT_EQ(sites->size(), 2u);

  auto r = prepareBindings({(*sites)[0].BindingID, (*sites)[1].BindingID},
                           [](const NginxSettings& s, const std::string& action) {
                             return runNginxFunc(s, action);
                           });
  const auto& a = r[(*sites)[0].BindingID];
  const auto& b = r[(*sites)[1].BindingID];
  EXPECT_FALSE(a.Err) << a.Err->text();
  // Fatal, since the lines below dereference the error.
  ASSERT_TRUE(b.Err);
  EXPECT_THAT(b.Err->text(), StartsWith("nginx_config_failed: "));
  EXPECT_THAT(b.Err->text(), HasSubstr("duplicate location"));
  const std::string config = readAll(nginx.config());
  // find and rfind both return npos when the text is absent, so the equality below would also hold
  // with no include at all; this check rules that out.
  ASSERT_NE(config.find("managed by brisval"), std::string::npos);
  EXPECT_EQ(config.find("managed by brisval"), config.rfind("managed by brisval"));
  EXPECT_LT(config.find("managed by brisval"), config.find("server_name b.test"));
}

// ---- local approval against a real configuration --------------------------------

TEST(PrepareLocalApproval, AnUnapprovedSiteIsRefusedAndItsConfigurationStaysByteIdentical) {
  if (!NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
  agent::testing::InTempDir cwd;
  ASSERT_TRUE(config::InitConfig());
  ASSERT_TRUE(config::SetConfig("", "approval_mode", "local"));
  NginxInstance nginx;
  // Never port 80 here: a configuration check binds what the servers listen on.
  ASSERT_TRUE(nginx.writeConfig(
      "server {\n  listen 127.0.0.1:@PORT0@;\n  server_name a.test;\n}\n"
      "server {\n  listen 127.0.0.1:@PORT0@;\n  server_name b.test;\n}\n"));
  const NginxSettings settings{nginx.binary(), nginx.config(), nginx.prefix(), "127.0.0.1:443"};
  auto scanned = ScanNginxInstance(settings);
  ASSERT_TRUE(scanned) << scanned.error().text();
  ASSERT_EQ(scanned->sites.size(), 2u);
  const NginxSite& autoSite = scanned->sites[1];
  // The second site is bound with Auto set and the first has no binding, so both ways of lacking
  // local approval are covered.
  ASSERT_TRUE(saveNginxBinding({.ID = autoSite.BindingID, .Domain = autoSite.Domain,
                                .InstanceID = autoSite.InstanceID, .Mode = "http",
                                .Settings = settings, .Auto = true}));
  // Read after the scan and the saved binding, so any difference later comes from prepareBindings.
  const std::string before = readAll(nginx.config());

  auto r = prepareBindings({scanned->sites[0].BindingID, autoSite.BindingID},
                           [](const NginxSettings& s, const std::string& action) {
                             return runNginxFunc(s, action);
                           });
  for (const auto& site : scanned->sites) {
    ASSERT_TRUE(r[site.BindingID].Err) << site.Domain;
    EXPECT_EQ(r[site.BindingID].Err->text(), kPrepareNeedsLocalApproval);
    EXPECT_EQ(r[site.BindingID].BlockID, site.BlockID);
  }
  EXPECT_EQ(readAll(nginx.config()), before);
  // is_empty throws when the path does not exist, so this also requires the sites directory to be
  // there, with no snippet in it.
  EXPECT_THAT(fs::path(nginxManagedDir(settings)) / "sites", ::testing::Truly([](const fs::path& p) {
                return fs::is_empty(p);
              }));
}

}  // namespace
}  // namespace korvane::nginx
