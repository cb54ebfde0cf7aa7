// The certificate list's nginx import ("find") over a generated tree of
// 3,000 server blocks, beside nginx -T on the same tree. A new tree imports
// every domain (no source is configured, so each record is read from the
// shared local certificate); a known tree only compares the stored paths.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "certlist/nginx_import.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "nginx/parse/dump.h"
#include "support/nginx_tree_gen.h"
#include "util/output.h"

namespace {

namespace fs = std::filesystem;
using namespace korvane;

// Three benchmarks share one World, a temporary directory holding the generated tree, a small
// configuration and a certificate store redirected beneath it, with standard output discarded. The
// process moves into that directory and stays there. The new-tree run empties the store before
// each timed import, while the known-tree run fills it once outside the timing and then repeats
// the same import. The dump run hands the same tree to nginx as a yardstick.
constexpr int kServers = 3000;
constexpr size_t kDumpLimit = 256 << 20;

class NullWriter : public util::Writer {
 public:
  void write(std::string_view) override {}
};

struct World {
  World() {
    std::string tmpl = (fs::temp_directory_path() / "korvane-find-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    fs::create_directories(root + "/tree");
    fs::create_directories(root + "/config");
    tree = testing::writeNginxTree(root + "/tree", kServers);
    // Must come before the next line, which writes the configuration through a relative path.
    fs::current_path(root);
    std::ofstream("config/conf.ini") << "is_init = 1\n";
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void freshStore() {
    // The reset goes first, then the directory is replaced, so the next import finds no records
    // from the round before.
    db::ResetStoreForTesting();
    fs::remove_all(root + "/store");
    fs::create_directories(root + "/store");
  }

  std::string root;
  testing::NginxTree tree;
  // Declared after root because its callback reads root: members are destroyed in reverse order,
  // so the override goes first.
  decltype(db::dataDirectory.override({})) data = db::dataDirectory.override(
      [this]() -> Result<std::string> { return root + "/store"; });
  util::ScopedStdout quiet{std::make_shared<NullWriter>()};
};

World& world() {
  static World w;
  return w;
}

void report(benchmark::State& state) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["server_blocks"] = kServers;
  // The kernel keeps this as a high-water mark for the whole process, so a later benchmark reports
  // at least the peak of those before it.
  state.counters["peak_rss_KiB"] = static_cast<double>(u.ru_maxrss);
}

void BM_FindNewTree(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    w.freshStore();
    state.ResumeTiming();
    certlist::findNginxConfigs({w.root + "/tree/servers/*.conf"});
  }
  // Checks the last round only, outside the timing: the store was emptied before it, so exactly
  // 3,000 records must be there.
  auto records = db::GetAllCertificatesWrapper();
  if (!records || records->size() != static_cast<size_t>(kServers))
    state.SkipWithError("not every domain was imported");
  report(state);
}
BENCHMARK(BM_FindNewTree)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FindKnownTree(benchmark::State& state) {
  World& w = world();
  // The World is shared, so the store may hold another benchmark's records; emptying and filling
  // it here makes every timed pass meet known domains.
  w.freshStore();
  certlist::findNginxConfigs({w.root + "/tree/servers/*.conf"});
  for (auto _ : state) certlist::findNginxConfigs({w.root + "/tree/servers/*.conf"});
  report(state);
}
BENCHMARK(BM_FindKnownTree)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NginxDumpSameTree(benchmark::State& state) {
  World& w = world();
  nginx::NginxSettings s{"/usr/sbin/nginx", w.tree.mainFile, w.root + "/tree", "127.0.0.1:443"};
  for (auto _ : state) {
    auto dump = nginx::nginxDump(s, kDumpLimit);
    if (!dump) state.SkipWithError(dump.error().text().c_str());
    benchmark::DoNotOptimize(dump);
  }
  report(state);
}
BENCHMARK(BM_NginxDumpSameTree)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
