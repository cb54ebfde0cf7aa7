// The site scan on generated trees of 100, 1,000 and 10,000 server blocks,
// beside the nginx -T run it makes on the same tree. The scan's own share
// is the whole scan minus that run; peak memory is measured in a child
// process of its own that performs one whole scan.
//
// The 10,000-block tree dumps to more than the scan's 4 MiB limit, so the
// dump here is taken with a larger limit to measure the scan's work at that
// size; the limit itself is reported beside it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "nginx/parse/dump.h"
#include "nginx/discovery/site_scan.h"
#include "support/nginx_tree_gen.h"

namespace {

namespace fs = std::filesystem;
using korvane::nginx::NginxSettings;

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr size_t kBenchDumpLimit = 256 << 20;
constexpr int kSizes[] = {100, 1000, 10000};

struct Tree {
  fs::path dir;
  korvane::testing::NginxTree tree;
  NginxSettings settings;
  std::string dump;  // taken once, for the scan-only benchmark

  ~Tree() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

NginxSettings settingsFor(const std::string& root) {
  return {kNginx, root + "/nginx.conf", root, "127.0.0.1:443"};
}

const Tree& treeOf(int servers) {
  static std::map<int, std::unique_ptr<Tree>> trees;
  auto& slot = trees[servers];
  if (!slot) {
    std::string tmpl = (fs::temp_directory_path() / "korvane-scan-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    slot = std::make_unique<Tree>();
    slot->dir = tmpl;
    slot->tree = korvane::testing::writeNginxTree(tmpl, servers);
    slot->settings = settingsFor(tmpl);
    auto dump = korvane::nginx::nginxDump(slot->settings, kBenchDumpLimit);
    if (dump) slot->dump = std::move(*dump);
  }
  return *slot;
}

void counters(benchmark::State& state, const Tree& t, size_t sites) {
  state.counters["MB"] = static_cast<double>(t.tree.bytes) / 1e6;
  state.counters["files"] = static_cast<double>(t.tree.files.size());
  state.counters["sites"] = static_cast<double>(sites);
}

// nginx -T alone, through the scan's own runner.
void BM_NginxDumpRun(benchmark::State& state) {
  const Tree& t = treeOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto dump = korvane::nginx::nginxDump(t.settings, kBenchDumpLimit);
    if (!dump) state.SkipWithError(dump.error().text().c_str());
    benchmark::DoNotOptimize(dump);
  }
  counters(state, t, 0);
}

// The whole scan: nginx -T, then files, parse and sites.
void BM_WholeScan(benchmark::State& state) {
  const Tree& t = treeOf(static_cast<int>(state.range(0)));
  size_t sites = 0;
  for (auto _ : state) {
    auto dump = korvane::nginx::nginxDump(t.settings, kBenchDumpLimit);
    if (!dump) {
      state.SkipWithError(dump.error().text().c_str());
      break;
    }
    auto scan = korvane::nginx::sitesFromNginxDump(t.settings, *dump);
    if (!scan) state.SkipWithError(scan.error().text().c_str());
    sites = scan ? scan->sites.size() : 0;
  }
  counters(state, t, sites);
}

// The scan's own share: everything after nginx has printed its dump.
void BM_ScanOwnShare(benchmark::State& state) {
  const Tree& t = treeOf(static_cast<int>(state.range(0)));
  size_t sites = 0;
  for (auto _ : state) {
    auto scan = korvane::nginx::sitesFromNginxDump(t.settings, t.dump);
    if (!scan) state.SkipWithError(scan.error().text().c_str());
    sites = scan ? scan->sites.size() : 0;
  }
  counters(state, t, sites);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int n : kSizes) b->Arg(n);
}

BENCHMARK(BM_NginxDumpRun)->Apply(sizes)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeScan)->Apply(sizes)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanOwnShare)->Apply(sizes)->UseRealTime()->Unit(benchmark::kMillisecond);

// Child mode: one whole scan of the tree at root, then its own peak memory.
int scanChild(const std::string& root) {
  const NginxSettings s = settingsFor(root);
  auto dump = korvane::nginx::nginxDump(s, kBenchDumpLimit);
  if (!dump) {
    std::fprintf(stderr, "%s\n", dump.error().text().c_str());
    return 1;
  }
  auto scan = korvane::nginx::sitesFromNginxDump(s, *dump);
  if (!scan) return 1;
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  std::printf("%zu %ld\n", scan->sites.size(), self.ru_maxrss);
  return 0;
}

void reportMemoryAndLimit(const char* self) {
  std::printf("\n%-8s %-10s %-8s %-14s %s\n", "servers", "dump MB", "sites", "peak RSS MB",
              "with the 4 MiB limit");
  for (int n : kSizes) {
    const Tree& t = treeOf(n);
    std::string cmd = "'" + std::string(self) + "' --scan-child '" + t.dir.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    size_t sites = 0;
    long kb = 0;
    if (!p || std::fscanf(p, "%zu %ld", &sites, &kb) != 2) kb = -1;
    if (p) ::pclose(p);
    auto limited = korvane::nginx::DiscoverNginx(t.settings);
    std::printf("%-8d %-10.1f %-8zu %-14.1f %s\n", n, static_cast<double>(t.dump.size()) / 1e6,
                sites, static_cast<double>(kb) / 1024.0,
                limited ? "scanned" : limited.error().text().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--scan-child") return scanChild(argv[2]);
  if (::access(kNginx, X_OK) != 0) {
    std::fprintf(stderr, "%s is not installed\n", kNginx);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  reportMemoryAndLimit(fs::canonical("/proc/self/exe").c_str());
  return 0;
}
