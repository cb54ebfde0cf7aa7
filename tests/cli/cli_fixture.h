// In-process runs of the command tree: each test works in a temporary
// directory of its own (configuration, data directory, diagnostic log) and
// captures what the commands print.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/root.h"
#include "config/store.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "support/file_helpers.h"
#include "support/scoped_env_var.h"
#include "support/temp_dir.h"
#include "util/diag_log.h"
#include "util/output.h"

namespace korvane::cli::testing {

using korvane::testing::readAll;
// The command tests' name for it.
inline std::string readText(const std::string& path) { return readAll(path); }

struct CommandRun {
  Status status;
  std::string out, err;
};

// The environment variables and both overrides are members, so they are in place once the fixture
// is constructed, before SetUp runs, and stay until after TearDown.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() + "/home");
    std::filesystem::create_directories(dir_.path() + "/tmp");
    savedCwd_ = std::filesystem::current_path();
    // From here on relative paths resolve inside dir_, which lets a test write a file such as
    // config/x without building its full path.
    std::filesystem::current_path(dir_.path());
    savedColor_ = util::colorEnabled();
    util::setColorEnabled(false);
    ASSERT_TRUE(config::InitConfig());
  }
  void TearDown() override {
    util::setColorEnabled(savedColor_);
    // Leaves dir_ while it still exists, because members are destroyed only after TearDown.
    std::filesystem::current_path(savedCwd_);
    db::ResetStoreForTesting();
  }

  // Callers pass args without the program name, which is inserted here: {"version"} runs as
  // korvane version.
  CommandRun execute(std::vector<std::string> args, RootInfo info = {"1.0", "2026-01-01T00:00:00Z"}) {
    args.insert(args.begin(), "korvane");
    auto out = std::make_shared<util::StringWriter>();
    auto err = std::make_shared<util::StringWriter>();
    util::ScopedStdout scopedOut(out);
    // Unlike standard output, this writer has no scope guard: an early return before it is put
    // back would leave later output going to err.
    auto savedErr = util::setStderrWriter(err);
    Status status = ExecuteRoot(args, info);
    util::setStderrWriter(savedErr);
    return {status, out->text(), err->text()};
  }

  std::string confText() const { return readText(dir_.path() + "/" + config::kConfigFile); }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  // Must stay the first member: the initializers below call dir_.path(), and members are built in
  // declaration order and destroyed in reverse.
  korvane::testing::TempDir dir_;
  korvane::testing::ScopedEnvVar home_{"HOME", dir_.path() + "/home"};
  korvane::testing::ScopedEnvVar tmp_{"TMPDIR", dir_.path() + "/tmp"};
  decltype(util::diagLogTargets.override({})) diag_ = util::diagLogTargets.override(
      [this] { return std::vector<std::string>{dir_.path() + "/diag.log"}; });
  decltype(db::dataDirectory.override({})) data_ = db::dataDirectory.override(
      [this]() -> Result<std::string> { return dir_.path() + "/home/.korvane"; });

 private:
  std::filesystem::path savedCwd_;
  bool savedColor_ = false;
};

}  // namespace korvane::cli::testing
