/*
 * Checks how the nginx registry file is read, validated, edited and written back, and how its lock
 * behaves while someone else holds it. Most tests put JSON text on disk, read it into an ordered
 * JSON value and pass that value to the counting or removing function; changes reach the disk only
 * through the separate write call. The lock test instead holds the file lock itself and watches a
 * second acquire wait.
 */
#include "agent/nginx_registry_file.h"

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/locks.h"
#include "agent/work_dir.h"
#include "platform/cancel.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "support/fake_clock.h"

namespace korvane::agent {
namespace {

using nlohmann::ordered_json;
using testing::InTempDir;
using testing::readText;
using testing::writeText;

// The registry path is relative to the working directory, so each test gets a fresh folder.
class NginxRegistryFileTest : public ::testing::Test {
 protected:
  InTempDir cwd_;
};

TEST_F(NginxRegistryFileTest, MissingFileReadsAsEmptyRegistry) {
  auto registry = readNginxRegistryFile();
  ASSERT_TRUE(registry.has_value()) << registry.error().text();
  EXPECT_EQ(*registry, ordered_json::object());
  EXPECT_EQ(registryBindingCount(*registry), 0u);
}

// A null "bindings" counts as none, yet a null entry inside it still counts as a binding, which
// gives 3 for a, b and c. "auto" may be a boolean or null, but a number makes the whole file
// unreadable.
TEST_F(NginxRegistryFileTest, AcceptsOnlyWhatTheRegistryCanHold) {
  struct Case {
    std::string content;
    bool ok;
    size_t bindings;
  };
  const std::vector<Case> cases = {
      {R"({})", true, 0},
      {R"({"bindings":null})", true, 0},
      {R"({"bindings":{"a":{"auto":true},"b":{},"c":null}})", true, 3},
      {R"({"bindings":{"a":{"auto":null}}})", true, 1},
      {"", false, 0},
      {"{", false, 0},
      {"[]", false, 0},
      {R"({"bindings":[]})", false, 0},
      {R"({"bindings":{"a":"x"}})", false, 0},
      {R"({"bindings":{"a":{"auto":1}}})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    writeText(nginxRegistryPath(), c.content);
    auto registry = readNginxRegistryFile();
    ASSERT_EQ(registry.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(registryBindingCount(*registry), c.bindings);
    }
  }
}

// y and m are marked auto and go, along with y's other field; a has no mark and stays. Keys keep
// the order of the file, zeta before alpha, where a sorted JSON type would swap them.
TEST_F(NginxRegistryFileTest, RemovingAutoBindingsKeepsEverythingElseInItsOrder) {
  const std::string text =
      R"({"zeta":1,"bindings":{"y":{"auto":true,"x":1},"a":{"id":"a","extra":[1]},)"
      R"("m":{"auto":true}},"alpha":{"b":2,"a":1}})";
  writeText(nginxRegistryPath(), text);
  auto registry = readNginxRegistryFile();
  ASSERT_TRUE(registry.has_value());

  EXPECT_EQ(removeAutoBindings(*registry), 2u);
  ASSERT_TRUE(writeNginxRegistryFile(*registry).has_value());

  EXPECT_EQ(readText("config/nginx-bindings.json"),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"bindings\": {\n"
            "    \"a\": {\n"
            "      \"id\": \"a\",\n"
            "      \"extra\": [\n"
            "        1\n"
            "      ]\n"
            "    }\n"
            "  },\n"
            "  \"alpha\": {\n"
            "    \"b\": 2,\n"
            "    \"a\": 1\n"
            "  }\n"
            "}");
}

TEST_F(NginxRegistryFileTest, AWaitForAnotherProcesssLockKeepsNoReaderWaitingAndEndsOnTheStop) {
  ASSERT_TRUE(platform::env().createDirs("config", 0700));
  auto other = platform::FileLock::tryAcquire(nginxRegistryLockPath());
  ASSERT_TRUE(other) << other.error().text();
  korvane::testing::FakeClock clock;
  clock.skipPauses();
  platform::CancelToken stop;
  bool readersFree = false;
  // During the wait for the file: could a reader on another thread take
  // the in-process lock? Then the stop fires.
  clock.wait = [&](const platform::CancelToken& t, platform::SteadyDuration) {
    // Another thread has to ask, as the waiting thread's own attempt would say nothing about other
    // readers. try_to_lock makes a held lock show up as false instead of hanging the test.
    readersFree = std::async(std::launch::async, [] {
                    std::unique_lock lock(stateFilesLock(), std::try_to_lock);
                    return lock.owns_lock();
                  }).get();
    stop.cancel();
    return t.cancelled();
  };
  // acquire takes no token, so the stop reaches it as the current thread's stop.
  platform::ScopedThreadStop scope(stop);
  auto lock = NginxRegistryLock::acquire();
  ASSERT_FALSE(lock);
  EXPECT_TRUE(platform::isStopped(lock.error())) << lock.error().text();
  EXPECT_TRUE(readersFree);
}

}  // namespace
}  // namespace korvane::agent
