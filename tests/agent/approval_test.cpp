/*
 * Tests how the approval mode, "auto" or "local", is read, migrated, set and chosen at activation,
 * and how a change to "local" removes automatically approved bindings from the nginx registry.
 * Each test writes a configuration file and often a registry into a temporary working directory,
 * calls one function, then reads both files back. The mode is stored before the purge runs, so a
 * failed purge still leaves "local" in place. Registry text is compared byte for byte, which also
 * shows that unrelated fields survive.
 */
#include "agent/approval.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/work_dir.h"
#include "config/store.h"
#include "support/fault_env.h"

namespace korvane::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::CapturedLog;
using testing::InTempDir;
using testing::readText;
using testing::writeText;

// Relative on purpose: the fixture moves the process into a temporary directory, so each test sees
// its own registry.
constexpr const char* kRegistry = "config/nginx-bindings.json";

// A registry as the nginx code writes it, with one field no reader models.
const ordered_json kRegistryWithAuto = ordered_json::parse(R"({
  "bindings": {
    "b-auto": {"id": "b-auto", "domain": "a.test", "instanceId": "i1", "mode": "https",
               "authorizedAt": "2026-01-02T03:04:05Z", "auto": true},
    "b-local": {"id": "b-local", "domain": "b.test", "instanceId": "i1", "mode": "http",
                "plan": {"listen": ["443 ssl"]}, "authorizedAt": "2026-01-02T03:04:05Z",
                "managed": true, "auto": false},
    "b-plain": {"id": "b-plain", "domain": "c.test", "instanceId": "i1", "mode": "https",
                "authorizedAt": "2026-01-02T03:04:05Z"}
  },
  "futureField": {"kept": [1, 2]},
  "instances": {"i1": {"Binary": "C:\\nginx\\nginx.exe", "Config": "C:\\nginx\\conf\\nginx.conf",
                       "Prefix": "C:\\nginx", "VerifyAddress": ""}},
  "prepareErrors": {"blk": {"code": "x"}},
  "scans": {"s1": {"site": {"bindingId": "s1"}, "sourceHash": "ab", "scannedAt": "2026-01-02T03:04:05Z"}},
  "services": [{"kind": "nginx", "instanceId": "i1"}]
})");

const std::string kLocalOnlyRegistry =
    R"({"bindings":{"b-local":{"id":"b-local","domain":"b.test","auto":false}},"instances":{}})";

// ordered_json keeps the key order through the erase, so dump(2) of this value can be compared
// byte for byte with the rewritten file, "futureField" included.
ordered_json withoutAutoBinding() {
  ordered_json j = kRegistryWithAuto;
  j["bindings"].erase("b-auto");
  return j;
}

void writeConf(const std::string& text) { writeText(config::kConfigFile, text); }

// The fallback text equals no real mode, so a comparison in the caller fails as well when the
// value cannot be read.
std::string storedMode() {
  auto v = config::GetConfig("", "approval_mode");
  EXPECT_TRUE(v.has_value());
  return v.value_or("<unreadable>");
}

// A file replaced by rename gets another inode even when its text is the same, so comparing inodes
// reveals a needless rewrite.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

class ApprovalTest : public ::testing::Test {
 protected:
  InTempDir cwd_;
  CapturedLog log_;
};

TEST_F(ApprovalTest, ModeIsAutoOnlyForExactlyAuto) {
  struct Case {
    std::optional<std::string> conf;  // none: no configuration file
    std::string want;
  };
  // The quotes in the fourth case keep the leading space as part of the value, and " auto" is not
  // "auto". Letter case counts too, and an empty value, a missing key and a missing file all read
  // as "local".
  const std::vector<Case> cases = {
      {"approval_mode = auto\r\n", "auto"},
      {"approval_mode = local\r\n", "local"},
      {"approval_mode = Auto\r\n", "local"},
      {"approval_mode = \" auto\"\r\n", "local"},
      {"approval_mode = \r\n", "local"},
      {"is_init = 1\r\n", "local"},
      {std::nullopt, "local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf.value_or("<no file>"));
    // Without this the file of the previous case would still be there, and the case with no file
    // would read it.
    fs::remove_all("config");
    if (c.conf) writeConf(*c.conf);
    EXPECT_EQ(ApprovalMode(), c.want);
  }
}

TEST_F(ApprovalTest, MigrationWritesLocalForEveryInvalidValue) {
  struct Case {
    std::string conf;
    std::string wantMode;
    bool rewritten;
  };
  // A missing key counts as invalid and is written as "local" too. Only the exact words "auto" and
  // "local" leave the file as it was.
  const std::vector<Case> cases = {
      {"approval_mode = Auto\r\n", "local", true},
      {"approval_mode = LOCAL\r\n", "local", true},
      {"approval_mode = \" auto\"\r\n", "local", true},
      {"approval_mode = \r\n", "local", true},
      {"is_init = 1\r\n", "local", true},
      {"approval_mode = auto\r\n", "auto", false},
      {"approval_mode = local\r\n", "local", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    fs::remove_all("config");
    writeConf(c.conf);
    // The registry is written compact, while a purge writes it with an indent of two. The text
    // therefore shows whether the file was rewritten, apart from which bindings it holds.
    writeText(kRegistry, kRegistryWithAuto.dump());

    MigrateApprovalMode();

    EXPECT_EQ(storedMode(), c.wantMode);
    if (c.rewritten) {
      EXPECT_EQ(readText(kRegistry), withoutAutoBinding().dump(2));
    } else {
      // With a valid mode stored the migration does not purge, so even the automatic binding
      // stays, also under "local".
      EXPECT_EQ(readText(config::kConfigFile), c.conf);
      EXPECT_EQ(readText(kRegistry), kRegistryWithAuto.dump());
    }
  }
  // Checked once after the loop: none of the cases, rewritten or not, may log anything.
  EXPECT_EQ(log_.text(), "");
}

// The migration must not create the directory either, or a host without a configuration would gain
// one just by starting it.
TEST_F(ApprovalTest, MigrationWithoutConfigurationFileChangesNothing) {
  MigrateApprovalMode();
  EXPECT_FALSE(fs::exists("config"));
}

// The registry here is not valid JSON, so the purge cannot decode it and must leave its bytes
// alone instead of writing an empty one over them.
TEST_F(ApprovalTest, MigrationLogsAFailedPurgeAndKeepsLocal) {
  writeConf("approval_mode = Auto\r\n");
  writeText(kRegistry, "{broken");

  MigrateApprovalMode();

  EXPECT_EQ(storedMode(), "local");
  EXPECT_EQ(readText(kRegistry), "{broken");
  // The mode is stored by then: the line says only the purge failed.
  EXPECT_THAT(log_.text(), HasSubstr("[approval] approval_mode=local stored; automatically "
                                     "approved nginx bindings not removed: "));
  EXPECT_THAT(log_.text(), Not(HasSubstr("cannot persist")));
}

// Unlike the migration, which turns a bad value into "local", setting a mode refuses it and leaves
// the stored "auto" untouched.
TEST_F(ApprovalTest, SetRefusesAnythingButAutoOrLocal) {
  writeConf("approval_mode = auto\r\n");
  for (const std::string mode : {"Auto", "LOCAL", " auto", "", "manual"}) {
    SCOPED_TRACE(mode);
    auto st = SetApprovalMode(mode);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "approval_mode must be auto or local");
  }
  EXPECT_EQ(readText(config::kConfigFile), "approval_mode = auto\r\n");
}

TEST_F(ApprovalTest, SwitchingToLocalPurgesAutoBindingsEveryTime) {
  writeConf("approval_mode = auto\r\n");
  writeText(kRegistry, kRegistryWithAuto.dump());

  ASSERT_TRUE(SetApprovalMode("local").has_value());
  EXPECT_EQ(storedMode(), "local");
  EXPECT_EQ(readText(kRegistry), withoutAutoBinding().dump(2));

  // Already "local": an automatic binding made since still goes.
  writeText(kRegistry, kRegistryWithAuto.dump());
  // The purge must not depend on the mode having changed, or a binding approved automatically in
  // the meantime would outlive this call.
  ASSERT_TRUE(SetApprovalMode("local").has_value());
  EXPECT_EQ(readText(kRegistry), withoutAutoBinding().dump(2));
}

TEST_F(ApprovalTest, NothingToPurgeLeavesTheRegistryFileAlone) {
  struct Case {
    std::string mode, registry;
  };
  // Null "bindings" and a null "auto" mean nothing to purge and are no error. The last case does
  // hold an automatic binding, but switching to "auto" does not purge.
  const std::vector<Case> cases = {
      {"local", kLocalOnlyRegistry},
      {"local", R"({"bindings":null,"instances":{}})"},
      {"local", R"({"bindings":{"b":{"id":"b","auto":null}}})"},
      {"auto", kRegistryWithAuto.dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.registry);
    writeConf("approval_mode = auto\r\n");
    writeText(kRegistry, c.registry);
    const ino_t before = inodeOf(kRegistry);

    ASSERT_TRUE(SetApprovalMode(c.mode).has_value());

    EXPECT_EQ(storedMode(), c.mode);
    EXPECT_EQ(readText(kRegistry), c.registry);
    // Equal text alone would not prove the file was left alone, as writing the same bytes to a new
    // file and renaming it would pass the check above.
    EXPECT_EQ(inodeOf(kRegistry), before);
  }
}

TEST_F(ApprovalTest, MissingRegistryIsNotCreatedByThePurge) {
  writeConf("approval_mode = auto\r\n");
  ASSERT_TRUE(SetApprovalMode("local").has_value());
  EXPECT_FALSE(fs::exists(kRegistry));
}

// The registry is valid JSON, but "auto" holds a string where a boolean belongs. The purge reports
// that as an error instead of guessing, after the mode has been stored.
TEST_F(ApprovalTest, UnreadableRegistryFailsThePurgeButTheModeIsStored) {
  writeConf("approval_mode = auto\r\n");
  writeText(kRegistry, R"({"bindings":{"b":{"auto":"yes"}}})");

  auto st = SetApprovalMode("local");

  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(storedMode(), "local");
  EXPECT_EQ(readText(kRegistry), R"({"bindings":{"b":{"auto":"yes"}}})");
}

// Storing the mode comes first and fails for want of a file. Purging anyway would drop bindings
// for a switch that did not happen.
TEST_F(ApprovalTest, ConfigurationWriteFailureIsReturnedBeforeAnyPurge) {
  writeText(kRegistry, kRegistryWithAuto.dump());
  auto st = SetApprovalMode("local");  // no configuration file
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(readText(kRegistry), kRegistryWithAuto.dump());
}

TEST_F(ApprovalTest, ActivationChoosesTheMode) {
  const std::string autoOnly = R"({"bindings":{"b":{"id":"b","auto":true}}})";
  struct Case {
    std::string name;
    std::string conf;
    bool pairedBefore;
    std::optional<std::string> registry;  // none: no file
    std::string want;
    // True where the call returns an error even though the mode in "want" is still stored.
    bool fails = false;
  };
  // A valid stored mode is kept whatever else is true. Otherwise "auto" is chosen only for a host
  // that was not paired before and has no bindings, and all other hosts get "local". An invalid
  // value such as "Auto" counts as not stored, so a fresh host with it ends up with "auto".
  const std::vector<Case> cases = {
      {"fresh host", "is_init = 0\r\n", false, std::nullopt, "auto"},
      {"fresh host, empty registry", "", false, R"({"bindings":{},"instances":{}})", "auto"},
      {"fresh host, null bindings", "", false, R"({"bindings":null})", "auto"},
      {"invalid value, fresh host", "approval_mode = Auto\r\n", false, std::nullopt, "auto"},
      {"paired before", "", true, std::nullopt, "local"},
      {"host has bindings", "", false, kLocalOnlyRegistry, "local"},
      {"host has automatic bindings", "", false, autoOnly, "local"},
      // Counts as holding bindings; the purge that follows cannot read it.
      {"unreadable registry", "", false, "{", "local", true},
      {"stored auto stays", "approval_mode = auto\r\n", true, kLocalOnlyRegistry, "auto"},
      {"stored local stays", "approval_mode = local\r\n", false, std::nullopt, "local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("config");
    writeConf(c.conf);
    if (c.registry) writeText(kRegistry, *c.registry);

    auto st = InitApprovalModeForActivation(c.pairedBefore);

    EXPECT_EQ(st.has_value(), !c.fails);
    EXPECT_EQ(storedMode(), c.want);
    // An absent registry compares unequal to any text, so this holds only for the case with the
    // automatic binding. Its "bindings" object stays, emptied, rather than being removed.
    if (c.registry == autoOnly) {
      // The automatic binding went with the switch to "local".
      EXPECT_EQ(readText(kRegistry), "{\n  \"bindings\": {}\n}");
    }
  }
}

// Read normally, this registry has no bindings and would give "auto". The injected EACCES hides
// that, so the cautious "local" is stored, and the call still returns an error.
TEST_F(ApprovalTest, ActivationCountsARegistryItCannotOpenAsBindings) {
  writeConf("");
  writeText(kRegistry, R"({"bindings":{}})");
  // Declared before the ScopedEnv that refers to it, so that it is destroyed after it.
  korvane::testing::FaultEnv faults;
  faults.arm(korvane::testing::FaultOp::ReadFile,
             {.error = EACCES, .pathContains = "nginx-bindings"});
  platform::ScopedEnv scoped(faults);

  EXPECT_FALSE(InitApprovalModeForActivation(false).has_value());
  EXPECT_EQ(storedMode(), "local");
}

// Activation does not create a configuration file of its own: with none to update it returns an
// error and leaves none behind.
TEST_F(ApprovalTest, ActivationWithoutConfigurationFileFails) {
  EXPECT_FALSE(InitApprovalModeForActivation(false).has_value());
  EXPECT_FALSE(fs::exists(config::kConfigFile));
}

}  // namespace
}  // namespace korvane::agent
