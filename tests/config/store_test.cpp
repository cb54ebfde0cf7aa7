#include "config/store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/access_control.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/security.h"
#include "support/fake_clock.h"
#include "support/fault_env.h"
#include "support/file_helpers.h"
#include "support/temp_dir.h"

namespace korvane::config {
namespace {

namespace fs = std::filesystem;
using korvane::testing::modeOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every test works in its own directory, as the store uses paths relative to
// the working directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(saved_); }

  static void writeConf(const std::string& text) {
    fs::create_directories(kConfigDir);
    testing::writeAll(kConfigFile, text);
    fs::permissions(kConfigFile, fs::perms(0600));
  }
  static std::string readConf() { return testing::readAll(kConfigFile); }
  static void expectPrivateFile() {
    EXPECT_EQ(modeOf(kConfigFile), 0600u);
    auto sec = platform::env().getFileSecurity(kConfigFile);
    ASSERT_TRUE(sec.has_value()) << sec.error().text();
    ASSERT_TRUE(sec->dacl.has_value());
    auto own = platform::env().currentUserSid();
    ASSERT_TRUE(own.has_value());
    auto want = platform::parseSddlDacl(platform::privateDaclText(*own, {}));
    ASSERT_TRUE(want.has_value());
    EXPECT_TRUE(sec->dacl->isProtected);
    EXPECT_EQ(*sec->dacl, *want);
  }
  static std::vector<std::string> stagedFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(kConfigDir))
      if (e.path().filename().string().starts_with(".ssl-stage-"))
        names.push_back(e.path().string());
    return names;
  }

  testing::TempDir dir_;
  fs::path saved_;
};

struct Set {
  std::string section, key, value;
};
struct Get {
  std::string section, key, want;
};

struct StoreCase {
  std::string name;
  std::string file;
  std::vector<Set> sets;
  std::vector<Get> gets;
  std::vector<std::pair<std::string, std::string>> entries;  // empty: not checked
  std::optional<std::string> fileAfter;
};

TEST_F(StoreTest, EdgeCases) {
  const std::string third = "[third]\napi_url = u\n[third.mirvo]\nkey_id = i\n";
  const std::vector<StoreCase> cases = {
      {"semicolon stored is backquoted", "", {{"", "k", "a;b"}}, {{"", "k", "a;b"}}, {},
       "k = `a;b`\r\n"},
      {"semicolon typed by hand", "k = a;b\n", {}, {{"", "k", "a"}}, {}, {}},
      {"leading blank", "", {{"", "k", " lead"}}, {{"", "k", " lead"}}, {}, "k = \" lead\"\r\n"},
      {"inline comment", "[third.mirvo]\nkey_secret = x # y\n", {},
       {{"third.mirvo", "key_secret", "x"}}, {}, {}},
      {"third fallback read", third, {}, {{"third.mirvo", "api_url", "u"}},
       {{"third.api_url", "u"}, {"third.mirvo.key_id", "i"}}, {}},
      {"third fallback write", third, {{"third.mirvo", "api_url", "v"}},
       {{"third", "api_url", "v"}, {"third.mirvo", "api_url", "v"}},
       {{"third.api_url", "v"}, {"third.mirvo.key_id", "i"}}, {}},
      {"reference expansion", "base = C:/x\n[s]\npath = %(base)s/y\n", {},
       {{"s", "path", "C:/x/y"}}, {{"base", "C:/x"}, {"s.path", "%(base)s/y"}}, {}},
      {"unknown reference", "[s]\np = %(nope)s/y\n", {}, {{"s", "p", "%(nope)s/y"}}, {}, {}},
      {"missing key or section", "a = 1\n", {},
       {{"", "b", ""}, {"third.mirvo", "api_url", ""}, {"x.y", "z", ""}}, {}, {}},
      {"case-sensitive names", "[third.mirvo]\nAPI_URL = u\n", {},
       {{"third.mirvo", "api_url", ""}, {"THIRD.mirvo", "API_URL", ""}}, {}, {}},
      {"new key and section at the end", "[b]\nx = 1\n",
       {{"", "is_init", "1"}, {"b", "y", "2"}, {"c", "z", "3"}}, {},
       {{"is_init", "1"}, {"b.x", "1"}, {"b.y", "2"}, {"c.z", "3"}},
       "is_init = 1\r\n\r\n[b]\r\nx = 1\r\ny = 2\r\n\r\n[c]\r\nz = 3\r\n"},
      {"awkward values round trip", "",
       {{"s", "path", "C:\\x\\"}, {"s", "quoted", "\"q\""}, {"s", "semi", "a;b"},
        {"s", "lead", " lead"}, {"s", "triple", "\"\"\"x"}, {"s", "lines", "l1\nl2\n"},
        {"s", "after", "tail"}},
       {{"s", "path", "C:\\x\\"}, {"s", "quoted", "\"q\""}, {"s", "semi", "a;b"},
        {"s", "lead", " lead"}, {"s", "triple", "\"\"\"x"}, {"s", "lines", "l1\nl2\n"},
        {"s", "after", "tail"}},
       {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConf(c.file);
    for (const auto& s : c.sets) {
      auto st = SetConfig(s.section, s.key, s.value);
      ASSERT_TRUE(st.has_value()) << st.error().text();
    }
    const std::string before = readConf();
    for (const auto& g : c.gets) {
      auto v = GetConfig(g.section, g.key);
      ASSERT_TRUE(v.has_value()) << v.error().text();
      EXPECT_EQ(*v, g.want) << g.section << "/" << g.key;
      if (g.section.starts_with("third.")) {
        EXPECT_EQ(GetThirdConfig(g.section.substr(6), g.key).value_or("<error>"), g.want);
      }
    }
    if (!c.entries.empty()) {
      auto entries = GetConfigs();
      ASSERT_TRUE(entries.has_value());
      std::vector<std::pair<std::string, std::string>> got;
      for (const auto& e : *entries) got.emplace_back(e.Key, e.Value);
      EXPECT_EQ(got, c.entries);
    }
    EXPECT_EQ(readConf(), before) << "reading changed the file";
    if (c.sets.empty()) {
      EXPECT_EQ(readConf(), c.file);
    }
    if (c.fileAfter) {
      EXPECT_EQ(readConf(), *c.fileAfter);
    }
  }
}

TEST_F(StoreTest, UnparsableFileFailsEveryOperationAndIsNeverRewritten) {
  const std::string text = "a = 1\noneword\n";
  writeConf(text);
  const std::string want = "加载配置文件失败: key-value delimiter not found: oneword";
  EXPECT_EQ(InitConfig().error().text(), want);
  EXPECT_EQ(GetConfig("", "a").error().text(), want);
  EXPECT_EQ(GetThirdConfig("mirvo", "api_url").error().text(), want);
  EXPECT_EQ(GetConfigs().error().text(), want);
  EXPECT_EQ(SetConfig("", "a", "2").error().text(), want);
  bool ran = false;
  EXPECT_FALSE(UpdateConfig([&](IniDocument&) -> Status {
                 ran = true;
                 return {};
               }).has_value());
  EXPECT_FALSE(ran);
  EXPECT_EQ(readConf(), text);
}

TEST_F(StoreTest, MissingFileIsALoadFailureAndNotCreated) {
  auto v = GetConfig("", "a");
  ASSERT_FALSE(v.has_value());
  EXPECT_THAT(v.error().text(), StartsWith("加载配置文件失败: "));
  EXPECT_TRUE(platform::isNotFound(v.error()));
  EXPECT_FALSE(SetConfig("", "a", "1").has_value());
  EXPECT_FALSE(fs::exists(kConfigDir));
}

TEST_F(StoreTest, InitConfigCreatesPrivateEmptyFile) {
  auto st = [] {
    testing::ScopedUmask umask(022);
    return InitConfig();
  }();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(modeOf(kConfigDir), 0755u);
  EXPECT_EQ(readConf(), "");
  expectPrivateFile();

  ASSERT_TRUE(SetConfig("", "is_init", "1").has_value());
  ASSERT_TRUE(InitConfig().has_value());
  EXPECT_EQ(GetConfig("", "is_init").value_or(""), "1");
}

TEST_F(StoreTest, InitConfigWhereConfigIsAFile) {
  testing::writeAll(kConfigDir, "not a directory");
  auto st = InitConfig();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), StartsWith("创建配置目录失败: "));
}

TEST_F(StoreTest, InitConfigRemovesAFileItCouldNotMakePrivate) {
  testing::FaultEnv faults;
  platform::ScopedEnv scoped(faults);
  faults.arm(testing::FaultOp::SetFileDacl);
  auto st = InitConfig();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), StartsWith("创建配置文件失败: "));
  EXPECT_FALSE(fs::exists(kConfigFile));
}

TEST_F(StoreTest, RewritesKeepTheFilePrivate) {
  writeConf("a = 1\n");
  fs::permissions(kConfigFile, fs::perms(0640));
  ASSERT_TRUE(platform::restrictWithReaders(kConfigFile, {}).has_value());
  for (const auto& [key, value] : {std::pair{"a", "2"}, {"b", "x"}, {"c", " y"}}) {
    auto st = SetConfig("third.mirvo", key, value);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    expectPrivateFile();
  }
  auto st = UpdateConfig([](IniDocument& doc) -> Status {
    doc.sectionOrAdd("x").set("k", "v");
    return {};
  });
  ASSERT_TRUE(st.has_value()) << st.error().text();
  expectPrivateFile();
  EXPECT_TRUE(stagedFiles().empty());
}

TEST_F(StoreTest, ConcurrentWritersLoseNothingAndReadersSeeWholeFiles) {
  ASSERT_TRUE(InitConfig().has_value());
  constexpr int kThreads = 8, kKeys = 200;
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0}, shrinkingReads{0};
  std::thread reader([&] {
    size_t seen = 0;
    while (!done) {
      auto entries = GetConfigs();
      if (!entries) {
        ++badReads;
        continue;
      }
      if (entries->size() < seen) ++shrinkingReads;
      seen = entries->size();
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failedWrites{0};
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t, &failedWrites] {
      for (int i = 0; i < kKeys; ++i)
        if (!SetConfig("t" + std::to_string(t), "k" + std::to_string(i), std::to_string(i)))
          ++failedWrites;
    });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();

  EXPECT_EQ(failedWrites, 0);
  EXPECT_EQ(badReads, 0);
  EXPECT_EQ(shrinkingReads, 0);
  auto entries = GetConfigs();
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), size_t{kThreads * kKeys});
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(GetConfig("t" + std::to_string(t), "k" + std::to_string(kKeys - 1)).value_or(""),
              std::to_string(kKeys - 1));
}

TEST_F(StoreTest, UnrepresentableValueWritesNothing) {
  writeConf("a = 1\n");
  auto st = SetConfig("", "b", "a`b\"\"\"c\nd");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), HasSubstr("cannot be written"));
  EXPECT_EQ(readConf(), "a = 1\n");
  EXPECT_TRUE(stagedFiles().empty());
}

TEST_F(StoreTest, FailedRenameLeavesTheOldFile) {
  writeConf("a = 1\n[s]\nb = 2\n");
  testing::FaultEnv faults;
  platform::ScopedEnv scoped(faults);
  faults.arm(testing::FaultOp::Rename);
  auto st = SetConfig("s", "b", "3");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(faults.failures(testing::FaultOp::Rename), 1);
  EXPECT_EQ(readConf(), "a = 1\n[s]\nb = 2\n");
  EXPECT_TRUE(stagedFiles().empty());
}

TEST_F(StoreTest, UpdateConfigChangesSeveralKeysInOneRewrite) {
  writeConf("[third.pfsense.fw]\napi_url = https://a\n[third.pfsense.fw.targets]\nd = r\n");
  auto st = UpdateConfig([](IniDocument& doc) -> Status {
    doc.removeSection("third.pfsense.fw");
    auto& s = doc.sectionOrAdd("third.pfsense.fw");
    s.set("api_url", "https://b");
    s.set("verify_tls", "false");
    return {};
  });
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(readConf(),
            "[third.pfsense.fw.targets]\r\nd = r\r\n\r\n"
            "[third.pfsense.fw]\r\napi_url    = https://b\r\nverify_tls = false\r\n");

  const std::string before = readConf();
  st = UpdateConfig([](IniDocument& doc) -> Status {
    doc.removeSection("third.pfsense.fw.targets");
    return fail("validation failed");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "validation failed");
  EXPECT_EQ(readConf(), before);
}

TEST_F(StoreTest, UpdateConfigOnMissingFile) {
  auto add = [](IniDocument& doc) -> Status {
    doc.sectionOrAdd("third.pfsense.fw").set("api_url", "https://a");
    return {};
  };
  auto st = UpdateConfig(add);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(platform::isNotFound(st.error()));
  EXPECT_FALSE(fs::exists(kConfigDir));

  st = UpdateConfig(add, MissingFile::StartEmpty);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(modeOf(kConfigDir), 0700u);
  EXPECT_EQ(readConf(), "[third.pfsense.fw]\r\napi_url = https://a\r\n");
  expectPrivateFile();
}

// Writers in separate processes (a cron job beside a pfSense command) each
// read, change and rewrite the whole file: none may lose another's keys.
TEST_F(StoreTest, WritersInSeveralProcessesLoseNothing) {
  ASSERT_TRUE(InitConfig().has_value());
  constexpr int kProcesses = 4, kKeys = 60;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < kKeys; ++i)
        if (!SetConfig("p" + std::to_string(p), "k" + std::to_string(i), std::to_string(i)))
          ++failed;
      ::_exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto entries = GetConfigs();
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), size_t{kProcesses * kKeys});
}

TEST_F(StoreTest, AWriterWaitsForTheLockOnlySoLong) {
  writeConf("a = 1\n");
  auto held = platform::FileLock::tryAcquire("config/conf.ini.lock");
  ASSERT_TRUE(held.has_value()) << held.error().text();
  testing::FakeClock clock;
  clock.skipPauses();
  const auto before = platform::steadyNow();
  auto st = SetConfig("", "b", "2");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(platform::isLockHeld(st.error())) << st.error().text();
  EXPECT_GE(platform::steadyNow() - before, std::chrono::seconds(10));
  st = UpdateConfig([](IniDocument&) -> Status { return {}; });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(platform::isLockHeld(st.error()));
  EXPECT_EQ(readConf(), "a = 1\n");
}

}  // namespace
}  // namespace korvane::config
