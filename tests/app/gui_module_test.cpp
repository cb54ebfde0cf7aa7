// The window's library is opened only when it and its folders are ours, and
// what is loaded is the file that was checked.
#include "app/gui_module.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/ops/front_ends.h"
#include "platform/env.h"
#include "platform/hook.h"
#include "platform/passwd.h"
#include "support/access_list.h"
#include "support/file_helpers.h"
#include "support/swap_after_check_env.h"
#include "support/trusted_dir.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class GuiModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (trusted_.path().empty()) GTEST_SKIP() << "needs root and a folder only root can change";
  }

  // A folder (mode 0755) holding a copy of the stand-in library under the
  // window library's name.
  std::string libraryFolder(const std::string& name) const {
    std::string dir = trusted_.path() + "/" + name;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    fs::copy_file(KORVANE_GUI_MODULE_DOUBLE, dir + "/" + gui::kModuleFile);
    ::chmod((dir + "/" + gui::kModuleFile).c_str(), 0755);
    return dir;
  }

  testing::TrustedTempDir trusted_;
};

TEST_F(GuiModuleTest, RefusesALibraryOthersCouldHaveChanged) {
  struct Case {
    const char* name;
    std::function<std::string()> plant;  // the folder to load from
    std::string says;
  };
  const std::string base = trusted_.path();
  const Case cases[] = {
      {"folder others can write",
       [this] {
         auto dir = libraryFolder("open");
         ::chmod(dir.c_str(), 0777);
         return dir;
       },
       "GUI library: " + base + "/open "},
      {"shared temporary folder",
       [this] {
         auto dir = libraryFolder("sticky");
         ::chmod(dir.c_str(), 01777);
         return dir;
       },
       "GUI library: " + base + "/sticky "},
      {"folder above others can write",
       [this] {
         auto dir = libraryFolder("upper/lower");
         ::chmod((trusted_.path() + "/upper").c_str(), 0777);
         return dir;
       },
       "GUI library: " + base + "/upper "},
      {"link at the name",
       [this] {
         auto good = libraryFolder("real");
         auto dir = trusted_.path() + "/linked";
         fs::create_directories(dir);
         fs::create_symlink(good + "/" + gui::kModuleFile, dir + "/" + gui::kModuleFile);
         return dir;
       },
       "is not a regular file"},
      {"library others can write",
       [this] {
         auto dir = libraryFolder("writable");
         ::chmod((dir + "/" + gui::kModuleFile).c_str(), 0777);
         return dir;
       },
       "may be written by other accounts"},
      {"another account's library",
       [this] {
         auto dir = libraryFolder("theirs");
         (void)::chown((dir + "/" + gui::kModuleFile).c_str(), 65534, 65534);
         return dir;
       },
       "belongs to another account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = loadGuiModule(c.plant());
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().text(), HasSubstr(c.says));
  }
}

// An access list that lets a named user write the folder lets that user swap
// the library: refused, by name. One whose mask leaves the user reading only
// is as safe as the mode says.
TEST_F(GuiModuleTest, AFolderANamedUserMayWriteIsRefusedByName) {
  if (auto why = testing::accessListsUnsupported(trusted_.path())) GTEST_SKIP() << *why;
  auto nobody = platform::passwdEntry(65534);
  ASSERT_TRUE(nobody) << "no account with uid 65534";
  auto writable = libraryFolder("named-writer");
  ASSERT_EQ(testing::setAccessList(writable, "u:nobody:rwx"), "");
  auto refused = loadGuiModule(writable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "GUI library: " + writable + " 允许用户 " + nobody->name + " 写入");

  auto masked = libraryFolder("named-reader");
  ASSERT_EQ(testing::setAccessList(masked, "u:nobody:rwx,m::r-x"), "");
  auto loaded = loadGuiModule(masked);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE((*loaded)->startupFailureBox("title", "body"));
}

// A local user who swaps the name after the checks gains nothing: the
// library loaded is the one checked, and it works.
TEST_F(GuiModuleTest, LoadsTheCheckedFileWhateverIsSwappedInAfterwards) {
  auto dir = libraryFolder("good");
  const std::string planted = trusted_.path() + "/planted.so";
  testing::writeAll(planted, "not a library");
  testing::SwapAfterCheckEnv swapping(dir + "/" + gui::kModuleFile, planted);
  Result<const gui::ModuleEntry*> m = fail("not loaded");
  {
    platform::ScopedEnv scoped(swapping);
    m = loadGuiModule(dir);
  }
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(swapping.swapped());
  EXPECT_EQ(testing::readAll(dir + "/" + gui::kModuleFile), "not a library");
  EXPECT_TRUE((*m)->startupFailureBox("title", "body"));  // the stand-in's own answer
}

// A stop signal taken before the window runs (during start-up): the window
// ends as a close does, without loading the library on the signal's thread
// or failing for want of a window system.
TEST(GuiModuleClose, ACloseAskedBeforeTheWindowRunsEndsItCleanly) {
  platform::ScopedInstall installed(installGuiModule);
  agent::frontEndOps().closeGuiFunc();
  auto out = agent::frontEndOps().runGuiFunc("1.2.3", "2026-12-17T04:00:00Z");
  resetGuiCloseForTesting();
  EXPECT_TRUE(out.handled);
  EXPECT_FALSE(out.error) << out.error->text();
}

}  // namespace
}  // namespace korvane::app
