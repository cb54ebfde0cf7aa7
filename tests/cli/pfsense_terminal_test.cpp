// The pfsense commands on a real terminal: a tmux server of this test's own
// runs the real program, so a prompt the program should never show would be
// seen there and would keep it waiting.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/tmux_session.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using korvane::testing::Tmux;

TEST(PfSenseTerminal, AnEncryptedKeyIsRefusedAtOnceWithoutAPrompt) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh)";
  korvane::testing::TempDir dir;
  for (const char* d : {"home", "tmp", "work/config"}) fs::create_directories(dir.path() + "/" + d);
  // A PEM key under a passphrase: the form the SSH library hands to OpenSSL,
  // whose own fallback asks on the terminal.
  const std::string key = dir.path() + "/work/config/pfsense-gw.key";
  ASSERT_EQ(std::system(("ssh-keygen -q -t ecdsa -m PEM -N secret -f " + key).c_str()), 0);
  Tmux tmux(dir.path());
  auto r = tmux.run({"new-session", "-d", "-s", "menu", "-x", "120", "-y", "30", "-c",
                     dir.path() + "/work", "/usr/bin/env", "-i", "HOME=" + dir.path() + "/home",
                     "TMPDIR=" + dir.path() + "/tmp", "TERM=xterm-256color", "PATH=/usr/bin:/bin",
                     "/bin/sh", "-c", "\"$0\" pfsense ssh-keygen --name gw; echo \"exit=$?\"",
                     KORVANE_BIN});
  ASSERT_EQ(r.exitCode, 0) << r.output << r.errorOutput;
  auto status = tmux.waitExit();
  std::string screen = tmux.screen();
  if (!status) tmux.keys({"C-c"});
  ASSERT_EQ(status, 1) << screen;
  EXPECT_THAT(screen, HasSubstr("passphrase-protected keys are not supported"));
  EXPECT_THAT(screen, Not(HasSubstr("pass phrase")));
}

}  // namespace
}  // namespace korvane::cli
