// State files are input: a FIFO planted in place of one must be refused,
// naming it, without blocking the reader; deeply nested JSON is refused
// before it is built.
#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/nginx_registry_file.h"
#include "agent/result_queue.h"
#include "agent/service_bindings.h"
#include "config/store.h"
#include "db/cert_json.h"
#include "db/data_dir.h"
#include "db/kv_store.h"
#include "db/sqlite_store.h"
#include "support/planted_fifo.h"
#include "support/temp_dir.h"
#include "tx/journal.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The path does double duty: the state file is planted there, and the FIFO test expects the error
// to contain it exactly as spelled here.
struct FifoCase {
  std::string name;
  std::string path;                   // relative to the working directory
  std::function<std::string()> read;  // the error text; "" when none
};

// An empty string contains none of the expected fragments, so a read that wrongly succeeds also
// fails the HasSubstr checks.
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? "" : r.error().text();
}

// The readers take paths such as config/ and data/ relative to the working directory, so each test
// moves the process into its own temporary directory first.
class StateFifoTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::current_path(dir_.path()); }
  void TearDown() override { fs::current_path(saved_); }

  // Initialised during construction, before SetUp moves the process. The working directory belongs
  // to the whole process, so TearDown must put it back for the tests that follow.
  fs::path saved_ = fs::current_path();
  korvane::testing::TempDir dir_;
};

TEST_F(StateFifoTest, EveryStateFileReaderRefusesAFifoWithoutBlocking) {
  const std::vector<FifoCase> cases = {
      {"configuration", config::kConfigFile,
       [] { return errorOf(config::GetConfig("", "is_init")); }},
      {"nginx registry", agent::nginxRegistryPath(),
       [] { return errorOf(agent::readNginxRegistryFile()); }},
      {"nginx registry lock", agent::nginxRegistryLockPath(),
       [] { return errorOf(agent::NginxRegistryLock::acquire()); }},
      {"service bindings", "config/service-bindings.json",
       [] { return errorOf(agent::readServiceBindings()); }},
      {"transaction journal", "backup/journal.json",
       [] { return errorOf(tx::loadJournal("backup/journal.json")); }},
      {"SQLite store", std::string("data/") + db::kDatabaseFile,
       [] { return errorOf(db::openSQLiteDB("data")); }},
      {"key/value store", std::string("data/") + db::kKvStoreDir + "/data.mdb",
       [] { return errorOf(db::openKVStore("data")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(fs::path(c.path).parent_path());
    korvane::testing::PlantedFifo fifo(c.path);
    std::string error = c.read();
    // A read that returned may still have hung until the planted FIFO let it go, so an error text
    // alone is not enough proof.
    EXPECT_FALSE(fifo.releasedAReader()) << "the reader blocked on the FIFO";
    EXPECT_THAT(error, HasSubstr(c.path)) << error;
    EXPECT_THAT(error, HasSubstr("regular file")) << error;
  }
}

TEST_F(StateFifoTest, DeeplyNestedJsonIsRefusedByEveryStateFileReader) {
  // The brackets balance, so the text is well-formed JSON and depth is the one ground for refusal:
  // 100000 levels against a limit of 64.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<FifoCase> cases = {
      {"nginx registry", agent::nginxRegistryPath(),
       [] { return errorOf(agent::readNginxRegistryFile()); }},
      {"service bindings", "config/service-bindings.json",
       [] { return errorOf(agent::readServiceBindings()); }},
      {"transaction journal", "backup/journal.json",
       [] { return errorOf(tx::loadJournal("backup/journal.json")); }},
      {"store record", "unused", [&] { return errorOf(db::decodeCertificate(deep)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store record is decoded from memory and its path is the bare name "unused", whose parent
    // is empty. An empty path names no directory to create, so "." takes its place.
    fs::create_directories(fs::path(c.path).parent_path().empty() ? "." : fs::path(c.path).parent_path());
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the reader opens it.
    std::ofstream(c.path) << deep;
    EXPECT_THAT(c.read(), HasSubstr("JSON nested deeper than 64 levels"));
  }
  // A receipt nested that deep answers no lookup.
  const std::string receipt = agent::deployReceiptPath("http://127.0.0.1:9", "kid", 7);
  fs::create_directories(fs::path(receipt).parent_path());
  std::ofstream(receipt) << deep;
  // The lookup returns an optional without an error text, so refusal shows as no value. Address,
  // key id and task number must equal those used to build the path.
  EXPECT_FALSE(agent::readDeployReceipt("http://127.0.0.1:9", "kid", 7).has_value());
}

// A receipt that cannot be read answers no lookup and is skipped by the flush
// (the task is then deployed again) rather than hanging its worker or the
// heartbeat.
TEST_F(StateFifoTest, AFifoAmongQueuedResultsBlocksNeitherLookupNorFlush) {
  const std::string api = "http://127.0.0.1:9", keyId = "kid";
  const std::string receipt = agent::deployReceiptPath(api, keyId, 7);
  fs::create_directories(fs::path(receipt).parent_path());
  korvane::testing::PlantedFifo fifo(receipt);
  int sends = 0;
  // The replacement sender counts its calls and reports success, so a receipt sent by mistake
  // shows up in the count.
  auto send = agent::reportDeployResultFunc.override(
      [&](const activation::Credentials&, const activation::DeployResultRequest&) -> Status {
        ++sends;
        return {};
      });
  EXPECT_FALSE(agent::readDeployReceipt(api, keyId, 7).has_value());
  agent::flushDeployReceipts({api, keyId, "secret"});
  // Checked after both the lookup and the flush, so one flag covers the two readers.
  EXPECT_FALSE(fifo.releasedAReader()) << "a reader blocked on the FIFO";
  EXPECT_EQ(sends, 0);
}

}  // namespace
}  // namespace korvane
