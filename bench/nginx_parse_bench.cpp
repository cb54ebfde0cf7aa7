// Tokenizing and parsing generated configuration trees of 100, 1,000 and
// 10,000 server blocks, beside nginx -t and nginx -T on the same trees.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "nginx/parse/config_parser.h"
#include "nginx/parse/config_tokenizer.h"
#include "platform/process.h"
#include "support/nginx_tree_gen.h"

namespace {

namespace fs = std::filesystem;
using korvane::testing::NginxTree;

// Generated trees are written to disk once per size and also held in memory. The tokenizer and
// parser benchmarks walk the in-memory texts file by file, so no disk reads enter their figures.
// The nginx benchmarks start the real program on the same directory, where it reads the files
// itself. All of them report through the same function, so throughput is based on the same byte
// count.
constexpr const char* kNginx = "/usr/sbin/nginx";

struct LoadedTree {
  fs::path dir;
  NginxTree tree;
  std::vector<std::string> texts;
  int64_t bytes = 0;

  ~LoadedTree() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One tree per size, written once and kept in memory for the whole run.
const LoadedTree& treeOf(int servers) {
  static std::map<int, std::unique_ptr<LoadedTree>> trees;
  // A new size inserts an empty pointer, which marks the tree as not built yet. The trees are
  // static, so their directories are removed when the process exits.
  auto& slot = trees[servers];
  if (!slot) {
    std::string tmpl = (fs::temp_directory_path() / "korvane-nginx-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    slot = std::make_unique<LoadedTree>();
    slot->dir = tmpl;
    slot->tree = korvane::testing::writeNginxTree(tmpl, servers);
    for (const auto& f : slot->tree.files) {
      slot->texts.push_back(readFile(f));
      slot->bytes += static_cast<int64_t>(slot->texts.back().size());
    }
  }
  return *slot;
}

void report(benchmark::State& state, const LoadedTree& t) {
  // Every iteration covers the whole tree, so a tree of 2,000,000 bytes run 5 times counts as
  // 10,000,000 bytes processed.
  state.SetBytesProcessed(state.iterations() * t.bytes);
  state.counters["files"] = static_cast<double>(t.texts.size());
  state.counters["MB"] = static_cast<double>(t.bytes) / 1e6;
}

void BM_Tokenize(benchmark::State& state) {
  const LoadedTree& t = treeOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& text : t.texts) {
      auto tokens = korvane::nginx::lexNginx(text);
      if (!tokens) state.SkipWithError(tokens.error().text().c_str());
      benchmark::DoNotOptimize(tokens);
    }
  }
  report(state, t);
}
BENCHMARK(BM_Tokenize)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_TokenizeAndParse(benchmark::State& state) {
  const LoadedTree& t = treeOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& text : t.texts) {
      auto tree = korvane::nginx::parseNginx(text);
      if (!tree) state.SkipWithError(tree.error().text().c_str());
      benchmark::DoNotOptimize(tree);
    }
  }
  report(state, t);
}
BENCHMARK(BM_TokenizeAndParse)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void runNginx(benchmark::State& state, const char* flag) {
  // Checked before treeOf, so no tree is generated for a run that cannot take place.
  if (::access(kNginx, X_OK) != 0) {
    state.SkipWithError("no nginx");
    return;
  }
  const LoadedTree& t = treeOf(static_cast<int>(state.range(0)));
  korvane::platform::RunOptions run;
  run.argv = {kNginx, flag, "-q", "-p", t.dir.string() + "/", "-c", t.tree.mainFile};
  for (auto _ : state) {
    auto r = korvane::platform::runProcess(run);
    // A failed start has no output to show, so it gets a fixed text; otherwise nginx's own output
    // becomes the error.
    if (!r || r->exitCode != 0) state.SkipWithError(r ? r->output.c_str() : "nginx did not start");
  }
  report(state, t);
}

void BM_NginxTest(benchmark::State& state) { runNginx(state, "-t"); }
// Real time is used because nginx works in a child process, whose CPU time is not counted as this
// one's.
BENCHMARK(BM_NginxTest)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NginxDump(benchmark::State& state) { runNginx(state, "-T"); }
BENCHMARK(BM_NginxDump)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
