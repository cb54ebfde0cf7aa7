// The console manager of the real program on a real terminal (tmux): the
// configuration display in colour, and none under NO_COLOR.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/tmux_session.h"

namespace korvane::certlist {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh)";
    for (const char* d : {"home", "tmp", "work/config"}) fs::create_directories(dir_.path() + "/" + d);
    std::ofstream(dir_.path() + "/work/config/conf.ini")
        << "is_init = 1\nrestart_cmd = /bin/true\n\n[third.mirvo]\nkey_secret = s3cret\n";
    tmux_.emplace(dir_.path());
  }

  void start(const std::vector<std::string>& extraEnv = {}) {
    // env -i empties the environment, so a NO_COLOR set for the test run does not reach the
    // program. The extra entries have to go in before /bin/sh: env takes the first word without an
    // equals sign as the command.
    std::vector<std::string> cmd = {"new-session", "-d", "-s", "menu", "-x", "160", "-y", "45",
                                    "-c", dir_.path() + "/work", "/usr/bin/env", "-i",
                                    "HOME=" + dir_.path() + "/home", "TMPDIR=" + dir_.path() + "/tmp",
                                    "TERM=xterm-256color", "PATH=/usr/bin:/bin"};
    cmd.insert(cmd.end(), extraEnv.begin(), extraEnv.end());
    // KORVANE_BIN becomes $0 of the shell, so its path needs no quoting inside the script. The
    // shell prints the exit status to the pane after the program ends.
    cmd.insert(cmd.end(), {"/bin/sh", "-c", "\"$0\" show; echo \"exit=$?\"", KORVANE_BIN});
    auto r = tmux_->run(cmd);
    ASSERT_EQ(r.exitCode, 0) << r.output << r.errorOutput;
    // Keys are sent only once the prompt is up, and the caller reads the screen only once the
    // answer to 9 is there.
    ASSERT_TRUE(tmux_->waitFor(">>>")) << tmux_->screen();
    tmux_->keys({"9", "Enter"});
    ASSERT_TRUE(tmux_->waitFor("restart_cmd: /bin/true")) << tmux_->screen();
  }

  korvane::testing::TempDir dir_;
  std::optional<korvane::testing::Tmux> tmux_;
};

TEST_F(TerminalTest, TheConfigurationShowsInCyanAndPlainUnderNoColor) {
  start();
  std::string coloured = tmux_->screen(true);
  // The pane repeats a colour only where it changes: the line sits inside a
  // cyan run.
  const size_t line = coloured.find("third.mirvo.key_secret: ********");
  ASSERT_NE(line, std::string::npos) << coloured;
  const size_t cyan = coloured.rfind("\x1b[36m", line);
  ASSERT_NE(cyan, std::string::npos) << coloured;
  // The first return to the default colour after the cyan start must also be the first after the
  // line. With cyan at 100 and the line at 200, a return at 400 is found by both searches; one at
  // 150 is found by the first only, and the line would be uncoloured.
  EXPECT_EQ(coloured.find("\x1b[39m", cyan), coloured.find("\x1b[39m", line)) << coloured;
  EXPECT_THAT(coloured, Not(HasSubstr("s3cret")));
  tmux_->keys({"0", "Enter"});
  EXPECT_EQ(tmux_->waitExit(), 0) << tmux_->screen();
  // start() uses the session name menu each time, and tmux refuses a second session of that name.
  tmux_->run({"kill-session", "-t", "menu"});

  start({"NO_COLOR=1"});
  std::string plain = tmux_->screen(true);
  EXPECT_THAT(plain, HasSubstr("third.mirvo.key_secret: ********"));
  EXPECT_THAT(plain, Not(HasSubstr("\x1b[36m")));
  tmux_->keys({"C-d"});
  EXPECT_EQ(tmux_->waitExit(), 0) << tmux_->screen();
}

}  // namespace
}  // namespace korvane::certlist
