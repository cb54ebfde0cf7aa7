// The registry read without a JSON tree and kept while its file is unchanged:
// the fast reader against the tree reader, the direct writer against the
// JSON library's own printing, and how often the file is read and written.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/work_dir.h"
#include "nginx/discovery/registry.h"
#include "nginx/discovery/registry_state.h"
#include "nginx/discovery/reports.h"
#include "nginx/managed/challenge_dirs.h"
#include "support/fake_clock.h"
#include "support/fault_env.h"

namespace korvane::nginx {
namespace {

using agent::testing::InTempDir;
using agent::testing::readText;
using agent::testing::writeText;
using korvane::testing::FaultEnv;
using korvane::testing::FaultOp;
using korvane::testing::FakeClock;

constexpr const char* kFile = "config/nginx-bindings.json";

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KORVANE_FIXTURES_DIR) + "/nginx-registry/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct stat statOf(const char* path) {
  struct stat st {};
  EXPECT_EQ(::stat(path, &st), 0);
  return st;
}

void setMtime(const char* path, timespec when) {
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path, times, 0), 0);
}

// A clock an hour ahead, so every time stamp of the file reads as settled
// (its change time cannot be set back).
std::function<platform::TimePoint()> hourAhead() {
  return [] { return platform::defaultClock().wallNow() + std::chrono::hours(1); };
}

// The heartbeat's reads of the registry: entries, services, and the
// challenge directories for the published tokens and the reply.
void heartbeatReads() {
  collectNginxBindings();
  storedNginxServices();
  ASSERT_TRUE(readNginxChallengeDirs());
  ASSERT_TRUE(readNginxChallengeDirs());
}

TEST(RegistryFastReadTest, TakesWhatTheWriterWritesAndWritesItBackTheSame) {
  std::string text = fixture("plain.json");
  auto fast = decodeRegistryFast(text);
  ASSERT_TRUE(fast.has_value());
  auto tree = decodeRegistryTree(fixture("plain.json"));
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ(registryText(*fast).value(), fixture("plain.json"));
  EXPECT_EQ(registryText(*tree).value(), fixture("plain.json"));
}

TEST(RegistryFastReadTest, LeavesAnythingElseToTheTreeReader) {
  const std::string plain = fixture("plain.json");
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = plain;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  const std::vector<std::string> others = {
      with("\"instances\": {", "\"future\": 1,\n  \"instances\": {"),
      with("\"sourceHash\"", "\"future\": null, \"sourceHash\""),
      with("\"certIssuer\": \"R11\"", "\"certIssuer\": \"R11\", \"certIssuer\": \"R12\""),
      with("\"certIssuer\": \"R11\"", "\"certIssuer\": \"\""),
      with("\"listensTls\": true", "\"listensTls\": false"),
      with("\"certNotAfter\": 1797487262000", "\"certNotAfter\": 1797487262000.5"),
      with("\"certNotAfter\": 1797487262000", "\"certNotAfter\": 0"),
      with("\"listens\": [\n          \"8080\"\n        ]", "\"listens\": []"),
      with("\"id\": \"0a1b\"", "\"id\": null"),
      with("\"a.test\"", "\"a\\ud800.test\""),
      with("\"a.test\"", "\"a\xff.test\""),
      with("\"bindings\": {", "\"bindings\": {\"0a1b\": {},"),
      plain + " {}",
      "{\"instances\": {}, \"bindings\": {}, \"scans\": {}}",
      "[]",
  };
  for (auto text : others) EXPECT_FALSE(decodeRegistryFast(text).has_value()) << text;
}

// Text of every kind is printed as the JSON library prints it, and text that
// is not UTF-8 fails with the library's own message.
TEST(RegistryTextTest, PrintsAsTheLibrary) {
  const std::vector<std::string> texts = {
      "plain", "quote\" back\\slash", "\b\f\n\r\t\x01\x1f\x7f", "中文 <&> \u2028", "/slash/", ""};
  for (const auto& t : texts) {
    registryState state;
    NginxSite& s = state.registry.Scans["id " + t].Site;
    s.Domain = s.Reason = s.CertIssuer = t;
    s.ServerNames = {t, t};
    s.CertNotAfter = -5;
    state.registry.Bindings["b"].Domain = t;
    EXPECT_EQ(registryText(state).value(), toJson(state.registry).dump(2)) << t;
  }
  registryState bad;
  bad.registry.Scans["x"].Site.Domain = "ok\xc3";
  std::string library;
  try {
    library = toJson(bad.registry).dump(2);
  } catch (const nlohmann::json::exception& e) {
    library = std::string("json: ") + e.what();
  }
  auto text = registryText(bad);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), library);
}

// Counts the reads of the registry file among all others.
class CountingEnv : public FaultEnv {
 public:
  int registryReads = 0;
  Result<std::string> readFile(const std::string& path, size_t cap) override {
    if (path.find("nginx-bindings.json") != std::string::npos) ++registryReads;
    return FaultEnv::readFile(path, cap);
  }
};

class RegistryCacheTest : public ::testing::Test {
 protected:
  InTempDir cwd_;
  CountingEnv env_;
  platform::ScopedEnv scope_{env_};
};

TEST_F(RegistryCacheTest, AHeartbeatReadsAnUnchangedFileAtMostOnce) {
  writeText(kFile, fixture("plain.json"));
  const FakeClock later(hourAhead());
  heartbeatReads();
  EXPECT_EQ(env_.registryReads, 1);
  heartbeatReads();
  heartbeatReads();
  EXPECT_EQ(env_.registryReads, 1);
}

TEST_F(RegistryCacheTest, AChangedFileIsReadAgain) {
  writeText(kFile, fixture("plain.json"));
  setMtime(kFile, {statOf(kFile).st_mtim.tv_sec - 3600, 0});
  ASSERT_EQ(loadNginxRegistry().value().Services.at(0).Version, "1.22.1");
  // Same size, same inode: only the time stamp tells.
  std::string changed = fixture("plain.json");
  changed.replace(changed.find("1.22.1"), 6, "1.25.3");
  std::ofstream(kFile, std::ios::binary | std::ios::in) << changed;
  EXPECT_EQ(loadNginxRegistry().value().Services.at(0).Version, "1.25.3");

  // Changed again within the time stamps' step: same inode, size and time
  // stamp, so the content is what tells.
  const timespec recent = statOf(kFile).st_mtim;
  EXPECT_EQ(loadNginxRegistry().value().Services.at(0).Version, "1.25.3");
  changed.replace(changed.find("1.25.3"), 6, "1.27.0");
  std::ofstream(kFile, std::ios::binary | std::ios::in) << changed;
  setMtime(kFile, recent);
  EXPECT_EQ(loadNginxRegistry().value().Services.at(0).Version, "1.27.0");
}

// An edit that keeps the size and sets the modification time back still
// moves the change time.
TEST_F(RegistryCacheTest, AnEditWithItsTimeSetBackIsReadAgain) {
  writeText(kFile, fixture("plain.json"));
  const FakeClock later(hourAhead());
  ASSERT_EQ(loadNginxRegistry().value().Services.at(0).Version, "1.22.1");
  ASSERT_EQ(loadNginxRegistry().value().Services.at(0).Version, "1.22.1");
  const timespec before = statOf(kFile).st_mtim;
  std::string changed = fixture("plain.json");
  changed.replace(changed.find("1.22.1"), 6, "1.25.3");
  std::ofstream(kFile, std::ios::binary | std::ios::in) << changed;
  setMtime(kFile, before);
  ASSERT_EQ(statOf(kFile).st_size, static_cast<off_t>(changed.size()));
  EXPECT_EQ(loadNginxRegistry().value().Services.at(0).Version, "1.25.3");
}

TEST_F(RegistryCacheTest, AChangeThatChangesNothingLeavesTheFile) {
  writeText(kFile, fixture("extras.json"));
  ASSERT_TRUE(updateNginxRegistry([](nginxRegistry&) -> Status { return {}; }));
  const struct stat first = statOf(kFile);
  ASSERT_TRUE(updateNginxRegistry([](nginxRegistry& r) -> Status {
    r.Bindings.at("0a1b").Mode = "https";
    return {};
  }));
  const struct stat second = statOf(kFile);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(env_.calls(FaultOp::Rename), 1);

  ASSERT_TRUE(updateNginxRegistry([](nginxRegistry& r) -> Status {
    r.Bindings.at("0a1b").Mode = "http";
    return {};
  }));
  EXPECT_NE(statOf(kFile).st_ino, first.st_ino);
  EXPECT_EQ(loadNginxRegistry().value().Bindings.at("0a1b").Mode, "http");
}

TEST_F(RegistryCacheTest, AFailedChangeLeavesNothingOfItInMemory) {
  writeText(kFile, fixture("plain.json"));
  ASSERT_TRUE(loadNginxRegistry());
  EXPECT_FALSE(updateNginxRegistry([](nginxRegistry& r) -> Status {
    r.Bindings.clear();
    return fail("refused");
  }));
  EXPECT_EQ(loadNginxRegistry().value().Bindings.size(), 2u);
  env_.arm(FaultOp::Rename);
  EXPECT_FALSE(updateNginxRegistry([](nginxRegistry& r) -> Status {
    r.Bindings.clear();
    return {};
  }));
  env_.disarmAll();
  EXPECT_EQ(loadNginxRegistry().value().Bindings.size(), 2u);
  EXPECT_EQ(readText(kFile), fixture("plain.json"));
}

}  // namespace
}  // namespace korvane::nginx
