// HTTP-01 preparation of IIS sites against an in-process IIS model: the
// managed web.config byte for byte, idempotence, refusals of foreign or
// linked folders, approval mode, and the token files written, kept and
// pruned in the prepared folders.
#include "iis/prepare.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "iis/iis_test_util.h"
#include "iis/os_gate.h"
#include "iis/reports.h"
#include "iis/state.h"
#include "support/file_helpers.h"
#include "support/iis/iis_model.h"

namespace korvane::iis {
namespace {

namespace fs = std::filesystem;
using korvane::testing::IisModel;
using korvane::testing::IisModelSite;
using korvane::testing::readAll;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace testing;

constexpr const char* kPlainConfig =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<!-- managed-by: brisval acme-challenge -->\r\n"
    "<configuration>\r\n"
    "  <system.webServer>\r\n"
    "    <staticContent>\r\n"
    "      <clear />\r\n"
    "      <mimeMap fileExtension=\".\" mimeType=\"text/plain\" />\r\n"
    "      <mimeMap fileExtension=\".*\" mimeType=\"text/plain\" />\r\n"
    "    </staticContent>\r\n"
    "    <handlers>\r\n"
    "      <clear />\r\n"
    "      <add name=\"BrisvalAcmeStatic\" path=\"*\" verb=\"GET,HEAD\" modules=\"StaticFileModule\" "
    "resourceType=\"File\" requireAccess=\"Read\" />\r\n"
    "    </handlers>\r\n"
    "  </system.webServer>\r\n"
    "</configuration>\r\n";

constexpr const char* kRewriteSection =
    "    <rewrite>\r\n"
    "      <rules>\r\n"
    "        <clear />\r\n"
    "      </rules>\r\n"
    "    </rewrite>\r\n";

// Puts the section just before the closing system.webServer tag. The search text includes the
// slash, so it can't match the opening tag.
std::string withRewrite() {
  std::string s = kPlainConfig;
  s.insert(s.find("  </system.webServer>"), kRewriteSection);
  return s;
}

struct ProbeCall {
  std::string folder, address, host;
};

// Working directory and state are fresh for each test. The overrides capture this fixture and read
// its members when called, so a test can change the model or the probe's outcome between two
// preparations.
class PrepareTest : public IisTest {
 protected:
  PrepareTest() {
    fs::create_directories(webroot());
    fs::create_directories(path("config"));
    // The temporary stream closes at the end of the statement, so the setting is on disk before
    // the code under test reads it.
    std::ofstream(path("config/conf.ini")) << "approval_mode = auto\n";
    // The hosts cover the outcomes: shop.test on port 80 can be prepared, alt.test is bound only
    // to port 8080, and halt.test belongs to a stopped site. Both sites share one folder, so a
    // refused host that still wrote something would show up there.
    model_ = IisModel::withSites({IisModelSite{"Shop", 1, "Started", webroot(),
                                               {{"http", "*:80:shop.test"}, {"http", "*:8080:alt.test"}}, {}},
                                  IisModelSite{"Halted", 2, "Stopped", webroot(), {{"http", "*:80:halt.test"}}, {}}});
  }

  std::string webroot() const { return path("sites/shop"); }
  std::string folder() const { return webroot() + "/.well-known/acme-challenge"; }
  std::string id(const std::string& host = "shop.test", const std::string& s = "Shop") const {
    return iisBindingID(s, host);
  }
  agent::prepareResults prepare(const std::vector<std::string>& ids) { return prepareIISBindings(ids); }

  IisModel model_;
  std::vector<ProbeCall> probes_;
  Status probeOutcome_;
  decltype(iisSupportedOSFunc.override({})) gate_ = iisSupportedOSFunc.override([] { return true; });
  decltype(iisInventoryFunc.override({})) inventory_ = iisInventoryFunc.override([this] {
    // The model's answer goes through the real parser, so the tests also depend on the inventory's
    // text format.
    return parseIISInventory(model_.inventory({{"action", "inventory"}}).text);
  });
  decltype(probeIISChallenge.override({})) probe_ = probeIISChallenge.override(
      [this](const std::string& f, const std::string& a, const std::string& h) {
        probes_.push_back({f, a, h});
        return probeOutcome_;
      });
};

TEST(WebConfigTest, ByteForByteWithAndWithoutUrlRewrite) {
  EXPECT_EQ(iisChallengeWebConfig(false), kPlainConfig);
  EXPECT_EQ(iisChallengeWebConfig(true), withRewrite());
}

// Runs the preparation three times: on an empty site, again with nothing changed, and once more
// after URL Rewrite appears in the inventory.
TEST_F(PrepareTest, PreparesProbesAndRecordsThenASecondRunWritesNothing) {
  auto r = prepare({id()});
  ASSERT_EQ(r.size(), 1u);
  ASSERT_FALSE(r[id()].Err) << r[id()].Err->text();
  EXPECT_EQ(r[id()].BlockID, iisBlockID("Shop", "shop.test"));
  EXPECT_EQ(readAll(folder() + "/web.config"), kPlainConfig);
  EXPECT_EQ(fs::status(folder() + "/web.config").permissions() & fs::perms::all,
            fs::perms(0644));
  ASSERT_EQ(probes_.size(), 1u);
  EXPECT_EQ(probes_[0].folder, folder());
  // The binding listens on all addresses, written as an asterisk, so the probe goes to the
  // loopback address with the binding's port and passes the host name separately.
  EXPECT_EQ(probes_[0].address, "127.0.0.1:80");
  EXPECT_EQ(probes_[0].host, "shop.test");
  auto state = readIISState();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->Prepared.contains(id()));
  EXPECT_EQ(state->Prepared.at(id()).Dir, folder());
  EXPECT_EQ(state->Prepared.at(id()).BlockID, iisBlockID("Shop", "shop.test"));
  EXPECT_THAT(iisChallengeDirs(), ::testing::Contains(std::pair<const std::string, std::string>(id(), folder())));

  struct stat before {};
  ASSERT_EQ(::stat((folder() + "/web.config").c_str(), &before), 0);
  r = prepare({id()});
  ASSERT_FALSE(r[id()].Err);
  struct stat after {};
  ASSERT_EQ(::stat((folder() + "/web.config").c_str(), &after), 0);
  // A file replaced by rename would have a new inode, and one rewritten in place a new
  // modification time. Both must stay the same.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // The probe is repeated even when the file was already right, since the site may have stopped
  // serving the folder in the meantime.
  EXPECT_EQ(probes_.size(), 2u);

  // The expected content depends on whether URL Rewrite is installed, so the managed file is now
  // out of date and has to be written again.
  model_.rewriteInstalled = true;
  r = prepare({id()});
  ASSERT_FALSE(r[id()].Err);
  EXPECT_EQ(readAll(folder() + "/web.config"), withRewrite());
}

TEST_F(PrepareTest, ForeignWebConfigIsRefusedAndLeftUntouched) {
  fs::create_directories(folder());
  const std::string foreign = "<configuration><!-- operator's own --></configuration>";
  std::ofstream(folder() + "/web.config") << foreign;
  auto r = prepare({id()});
  ASSERT_TRUE(r[id()].Err);
  EXPECT_EQ(r[id()].Err->text(), kForeignWebConfig);
  EXPECT_EQ(readAll(folder() + "/web.config"), foreign);
  // The refusal comes before the probe, so no request is made for a folder that isn't managed.
  EXPECT_TRUE(probes_.empty());
}

TEST_F(PrepareTest, LinkedWellKnownIsRefused) {
  fs::create_directories(path("elsewhere"));
  fs::create_directory_symlink(path("elsewhere"), webroot() + "/.well-known");
  auto r = prepare({id()});
  ASSERT_TRUE(r[id()].Err);
  EXPECT_EQ(r[id()].Err->text(),
            "验证目录 " + webroot() + "/.well-known 不是普通目录（可能是链接），请改用 CNAME 委托");
  // Nothing may be created through the link, as its target lies outside the site's folder.
  EXPECT_TRUE(fs::is_empty(path("elsewhere")));
}

// Local approval mode is checked ahead of the bindings, so even the stopped site gets that answer.
// With mode auto, each id then gets its own reason within one batch.
TEST_F(PrepareTest, EveryRefusalInItsOrder) {
  fs::remove_all(path("config/conf.ini"));
  std::ofstream(path("config/conf.ini")) << "approval_mode = local\n";
  auto r = prepare({id(), id("halt.test", "Halted")});
  EXPECT_EQ(r[id()].Err->text(), kPrepareLocalMode);
  EXPECT_EQ(r[id("halt.test", "Halted")].Err->text(), kPrepareLocalMode);

  std::ofstream(path("config/conf.ini")) << "approval_mode = auto\n";
  r = prepare({id("halt.test", "Halted"), id("alt.test"), "gone-id"});
  EXPECT_EQ(r[id("halt.test", "Halted")].Err->text(), "该站点不能使用 HTTP 验证：IIS 站点已停止");
  EXPECT_EQ(r[id("alt.test")].Err->text(), kPrepareNotEligible);
  EXPECT_EQ(r["gone-id"].Err->text(), kPrepareGone);
  // An id that matches no binding has no block to name, so this stays empty.
  EXPECT_EQ(r["gone-id"].BlockID, "");
  // None of the refusals may leave a folder behind, not even a partly made one.
  EXPECT_FALSE(fs::exists(webroot() + "/.well-known"));
}

TEST_F(PrepareTest, FailedProbeIsTheResultAndNothingIsRecorded) {
  probeOutcome_ = fail("探测失败：404");
  auto r = prepare({id()});
  ASSERT_TRUE(r[id()].Err);
  EXPECT_EQ(r[id()].Err->text(), "探测失败：404");
  // Only the record is checked: a binding counts as prepared once the probe has passed, so a
  // failure must not enter it in the state.
  EXPECT_TRUE(readIISState()->Prepared.empty());
}

TEST_F(PrepareTest, ChallengeFolderChecksThePhysicalPath) {
  // The folder does exist relative to the working directory, so the refusal is due to the path's
  // form and not to a missing folder.
  EXPECT_EQ(ensureIISChallengeDir("sites/shop").error().text(), "IIS 站点物理路径不是绝对路径");
  // The trailing slash is passed in but doesn't appear in the message, so the path is normalised
  // before it is reported.
  EXPECT_EQ(ensureIISChallengeDir(path("missing") + "/").error().text(),
            "IIS 站点物理路径不存在：" + path("missing"));
}

TEST_F(PrepareTest, EmptyBatchDoesNothing) {
  bool ran = false;
  // Replaces the fixture's inventory for this test and notes whether it is asked for. On Windows
  // the inventory means a PowerShell run, which an empty batch shouldn't cost.
  auto inv = iisInventoryFunc.override([&]() -> Result<iisInventory> {
    ran = true;
    return iisInventory{};
  });
  EXPECT_TRUE(prepare({}).empty());
  EXPECT_FALSE(ran);
}

// Prepares shop.test before each test, so the folder has a managed web.config and an entry in the
// state when tokens arrive.
class ChallengeTest : public PrepareTest {
 protected:
  void SetUp() override {
    auto r = prepare({id()});
    ASSERT_FALSE(r[id()].Err);
  }
  std::string token(const std::string& t) const { return folder() + "/" + t; }
};

// Each sync receives the complete wanted set, not a change to it. The three calls go from two
// tokens to one and then to none.
TEST_F(ChallengeTest, TokensAreWrittenKeptAndPruned) {
  syncIISChallenges({{folder(), {{"tok1", "tok1.abc"}, {"tok2", "tok2.def"}}}});
  EXPECT_EQ(readAll(token("tok1")), "tok1.abc");
  EXPECT_EQ(fs::status(token("tok1")).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_THAT(readIISState()->Tokens.at(folder()), ElementsAre("tok1", "tok2"));
  auto published = iisPublishedChallenges();
  // Sorted first, so the test doesn't depend on the order in which tokens are reported.
  std::sort(published.begin(), published.end());
  EXPECT_THAT(published, ElementsAre("tok1", "tok2"));

  struct stat before {};
  ASSERT_EQ(::stat(token("tok1").c_str(), &before), 0);
  syncIISChallenges({{folder(), {{"tok1", "tok1.abc"}}}});
  struct stat after {};
  ASSERT_EQ(::stat(token("tok1").c_str(), &after), 0);
  // The same inode shows that an unchanged token was left in place and not replaced, so a
  // validation request can't hit a gap.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_FALSE(fs::exists(token("tok2")));
  EXPECT_THAT(readIISState()->Tokens.at(folder()), ElementsAre("tok1"));

  syncIISChallenges({});
  EXPECT_FALSE(fs::exists(token("tok1")));
  // The folder's entry goes with its last token, while web.config stays so that the folder remains
  // prepared.
  EXPECT_TRUE(readIISState()->Tokens.empty());
  EXPECT_TRUE(fs::exists(folder() + "/web.config"));
  EXPECT_THAT(iisPublishedChallenges(), IsEmpty());
}

TEST_F(ChallengeTest, TokenReplacedByADirectoryIsDroppedNotRemoved) {
  syncIISChallenges({{folder(), {{"tok1", "tok1.abc"}}}});
  fs::remove(token("tok1"));
  // Keeps the recorded name but changes what it stands for. Such an entry no longer counts as
  // published, and the sync forgets it without deleting something it didn't write.
  fs::create_directory(token("tok1"));
  EXPECT_THAT(iisPublishedChallenges(), IsEmpty());
  syncIISChallenges({});
  EXPECT_TRUE(fs::is_directory(token("tok1")));
  EXPECT_TRUE(readIISState()->Tokens.empty());
}

TEST_F(ChallengeTest, FolderNoLongerManagedGetsNoTokensButLosesOldOnes) {
  syncIISChallenges({{folder(), {{"tok1", "tok1.abc"}}}});
  // The new content lacks the managed-by marker, so the folder now counts as someone else's.
  std::ofstream(folder() + "/web.config", std::ios::trunc) << "<configuration />";
  EXPECT_THAT(iisChallengeDirs(), IsEmpty());
  syncIISChallenges({{folder(), {{"tok2", "tok2.abc"}}}});
  EXPECT_THAT(logText(), HasSubstr("[challenge] IIS folder " + folder() + " is no longer managed; tokens not written"));
  // The new token is refused, yet the old one is still removed: cleaning up relies on the recorded
  // names and not on the folder still being managed.
  EXPECT_FALSE(fs::exists(token("tok2")));
  EXPECT_FALSE(fs::exists(token("tok1")));
  EXPECT_TRUE(readIISState()->Tokens.empty());
}

TEST_F(ChallengeTest, RecordedNamesThatAreNoTokensNeverTouchTheDisk) {
  fs::create_directories(path("victim"));
  std::ofstream(path("victim/keep")) << "x";
  ASSERT_TRUE(updateIISState([&](iisState& s) -> Status {
    s.Tokens[folder()] = {"../../../victim/keep"};
    return {};
  }));
  syncIISChallenges({});
  EXPECT_TRUE(fs::exists(path("victim/keep")));
  // The entry is dropped even though its name isn't a valid token, so it isn't looked at again on
  // later syncs.
  EXPECT_TRUE(readIISState()->Tokens.empty());
}

}  // namespace
}  // namespace korvane::iis
