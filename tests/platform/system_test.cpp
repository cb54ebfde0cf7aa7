/*
 * Checks the facts the program asks of its host: folders, its own path, names and the kind of its
 * output. Environment variables are changed through ScopedEnvVar inside blocks, so one case's
 * value is gone before the next one begins.
 */
#include "platform/system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>

#include "platform/env.h"
#include "support/scoped_env_var.h"
#include "support/temp_dir.h"

namespace korvane::platform {
namespace {

using korvane::testing::ScopedEnvVar;

TEST(System, DirectoriesFollowTheEnvironment) {
  {
    ScopedEnvVar home("HOME", "/srv/korvane-home");
    EXPECT_EQ(homeDir().value(), "/srv/korvane-home");
  }
  {
    // Without HOME the folder comes from the account entry of the effective user, so the test
    // looks up the same entry.
    ScopedEnvVar home("HOME", std::nullopt);
    struct passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(homeDir().value(), pw->pw_dir);
  }
  {
    ScopedEnvVar tmp("TMPDIR", "/var/korvane-tmp");
    EXPECT_EQ(tempDir(), "/var/korvane-tmp");
  }
  ScopedEnvVar tmp("TMPDIR", std::nullopt);
  EXPECT_EQ(tempDir(), "/tmp");
}

TEST(System, RegistryIsAlwaysNotFound) {
  auto v = readRegistryString("SOFTWARE\\Microsoft\\InetStp", "MajorVersion");
  ASSERT_FALSE(v);
  EXPECT_TRUE(isNotFound(v.error()));
}

TEST(System, HostFacts) {
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(isAbsolutePath(*exe));
  EXPECT_FALSE(osName().empty());
  EXPECT_FALSE(hostName().empty());
}

TEST(System, ConsoleStandIns) {
  EXPECT_EQ(attachParentConsole().outcome, AttachOutcome::AlreadyHasConsole);
  EXPECT_FALSE(freeConsole());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe and a plain file count as redirected, but /dev/null does not. "Not redirected"
  // therefore does not mean that a console is there.
  EXPECT_TRUE(isRedirected(fds[0]));
  EXPECT_FALSE(isConsole(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
  korvane::testing::TempDir dir;
  int fd = ::open(dir.write("out", "").c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_TRUE(isRedirected(fd));
  ::close(fd);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  EXPECT_FALSE(isRedirected(null));
  ::close(null);
}

}  // namespace
}  // namespace korvane::platform
