#include "platform/system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "platform/env.h"
#include "support/temp_dir.h"

namespace korvane::platform {
namespace {

// Sets an environment variable for a scope.
class ScopedVar {
 public:
  ScopedVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVar() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(System, DirectoriesFollowTheEnvironment) {
  {
    ScopedVar home("HOME", "/srv/korvane-home");
    EXPECT_EQ(homeDir().value(), "/srv/korvane-home");
  }
  {
    ScopedVar home("HOME", nullptr);
    struct passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(homeDir().value(), pw->pw_dir);
  }
  {
    ScopedVar tmp("TMPDIR", "/var/korvane-tmp");
    EXPECT_EQ(tempDir(), "/var/korvane-tmp");
  }
  ScopedVar tmp("TMPDIR", nullptr);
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
