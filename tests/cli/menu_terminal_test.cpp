// The real program's menu on a real terminal: a tmux server of this test's
// own (its own socket name), driven with send-keys and read with capture-pane.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/child_process.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/tmux_session.h"
#include "support/wait_until.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ChildProcess;

// capture-pane drops the blank at the end of a line.
constexpr const char* kPrompt = "请输入 [0-11]:";

using korvane::testing::Tmux;

class MenuTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh)";
    for (const char* d : {"home", "tmp", "work/config"}) fs::create_directories(dir_.path() + "/" + d);
    std::ofstream(dir_.path() + "/work/config/conf.ini")
        << "is_init = 1\nhostname = web-1\n\n[third.mirvo]\napi_url = http://127.0.0.1:9/\n";
    tmux_.emplace(dir_.path());
  }

  void start(const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> cmd = {"new-session", "-d", "-s", "menu", "-x", "100", "-y", "45",
                                    "-c", dir_.path() + "/work", "/usr/bin/env", "-i",
                                    "HOME=" + dir_.path() + "/home", "TMPDIR=" + dir_.path() + "/tmp",
                                    "TERM=xterm-256color", "PATH=/usr/bin:/bin"};
    cmd.insert(cmd.end(), extraEnv.begin(), extraEnv.end());
    // The shell reports how the program ended; its own trap is reset for the
    // program, so Ctrl+C reaches the program as it would from a terminal.
    cmd.insert(cmd.end(), {"/bin/sh", "-c", "trap 'echo' INT; \"$0\" -i; echo \"exit=$?\"", KORVANE_BIN});
    auto r = tmux_->run(cmd);
    ASSERT_EQ(r.exitCode, 0) << r.output << r.errorOutput;
    ASSERT_TRUE(tmux_->waitFor(kPrompt)) << tmux_->screen();
  }

  korvane::testing::TempDir dir_;
  std::optional<Tmux> tmux_;
};

TEST_F(MenuTerminalTest, PromptsWaitOnTheirLineAndBadChoicesAreAnswered) {
  start();
  // The cursor stands right after the prompt, on the prompt's own line.
  std::string screen = tmux_->screen();
  int row = std::stoi(tmux_->format("#{cursor_y}"));
  std::vector<std::string> lines;
  std::istringstream in(screen);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_LT(static_cast<size_t>(row), lines.size());
  EXPECT_EQ(lines[static_cast<size_t>(row)], "请输入 [0-11]:");
  EXPECT_EQ(std::stoi(tmux_->format("#{cursor_x}")), 15);  // 5 wide characters, 5 narrow

  tmux_->keys({"12", "Enter"});
  ASSERT_TRUE(tmux_->waitFor("范围 [0-11] 之外")) << tmux_->screen();
  tmux_->keys({"abc", "Enter"});
  ASSERT_TRUE(tmux_->waitFor("请输入数字 [0-11]")) << tmux_->screen();
  tmux_->keys({"C-d"});
  EXPECT_EQ(tmux_->waitExit(), 0) << tmux_->screen();
  EXPECT_THAT(tmux_->screen(), HasSubstr("请输入 [0-11]:\n再见。\n"));
}

TEST_F(MenuTerminalTest, ColoursOnATerminalAndNoneUnderNoColor) {
  start();
  EXPECT_THAT(tmux_->screen(true), HasSubstr("\x1b[36m═"));
  tmux_->keys({"C-d"});
  EXPECT_EQ(tmux_->waitExit(), 0) << tmux_->screen();
  tmux_->run({"kill-session", "-t", "menu"});

  start({"NO_COLOR=1"});
  EXPECT_THAT(tmux_->screen(true), Not(HasSubstr("\x1b[36m")));
}

TEST_F(MenuTerminalTest, EndOfInputInsideAnEntryOnlyCancelsIt) {
  start();
  tmux_->keys({"8", "Enter"});
  ASSERT_TRUE(tmux_->waitFor("请选择 [0-3]:"));
  tmux_->keys({"C-d"});
  ASSERT_TRUE(tmux_->waitFor("按回车回到主菜单"));
  EXPECT_THAT(tmux_->screen(), Not(HasSubstr("exit=")));
  tmux_->keys({"Enter"});
  tmux_->keys({"0", "Enter"});
  EXPECT_EQ(tmux_->waitExit(), 0) << tmux_->screen();
}

TEST_F(MenuTerminalTest, CtrlCLeavesWithoutAFaultReport) {
  start();
  tmux_->keys({"C-c"});
  EXPECT_EQ(tmux_->waitExit(), 128 + SIGINT) << tmux_->screen();
  std::string screen = tmux_->screen();
  EXPECT_THAT(screen, Not(HasSubstr("fatal")));
  EXPECT_THAT(screen, Not(HasSubstr("stack")));
  EXPECT_THAT(screen, Not(HasSubstr("panic")));
  // The diagnostic log beside it records no fault either.
  std::ifstream log(dir_.path() + "/tmp/korvane-crash.log");
  std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_THAT(logged, HasSubstr("entering interactive menu"));
  EXPECT_THAT(logged, Not(HasSubstr("fatal")));
  EXPECT_THAT(logged, Not(HasSubstr("panic")));
}

// An arrow key sends an escape sequence; typed into an answer it is refused
// with a message and the question asked again, and never stored.
TEST_F(MenuTerminalTest, AnArrowKeyTypedIntoAnAnswerIsRefusedNotStored) {
  start();
  tmux_->keys({"8", "Enter"});
  ASSERT_TRUE(tmux_->waitFor("请选择 [0-3]:")) << tmux_->screen();
  tmux_->keys({"1", "Enter"});
  ASSERT_TRUE(tmux_->waitFor("(回车保持不变):")) << tmux_->screen();
  tmux_->keys({"/usr/sbin/nginx", "Up", " -s reload", "Enter"});
  ASSERT_TRUE(tmux_->waitFor("输入含有控制字符 (如 NUL、ESC)，未采用，请重新输入")) << tmux_->screen();
  tmux_->keys({"/usr/sbin/nginx -s reload", "Enter"});
  ASSERT_TRUE(tmux_->waitFor("✓ 重载命令 已更新")) << tmux_->screen();
  tmux_->keys({"0", "Enter"});
  tmux_->keys({"Enter"});
  tmux_->keys({"0", "Enter"});
  EXPECT_EQ(tmux_->waitExit(), 0) << tmux_->screen();
  std::ifstream ini(dir_.path() + "/work/config/conf.ini");
  std::string text((std::istreambuf_iterator<char>(ini)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("/usr/sbin/nginx -s reload"));
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace korvane::cli
