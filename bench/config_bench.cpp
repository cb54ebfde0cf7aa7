// GetConfig re-reads and parses the whole file on every call; this keeps an
// eye on what that costs for a file of realistic size.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "config/store.h"

namespace {

namespace fs = std::filesystem;

class ConfigDir {
 public:
  ConfigDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvane-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    saved_ = fs::current_path();
    fs::current_path(dir_);
    fs::create_directory(korvane::config::kConfigDir);
    std::ofstream out(korvane::config::kConfigFile, std::ios::binary);
    for (int i = 0; i < 10; ++i) out << "key_" << i << " = value " << i << "\r\n";
    for (int s = 0; s < 4; ++s) {
      out << "\r\n[section." << s << "]\r\n";
      for (int i = 0; i < 10; ++i) out << "key_" << i << " = %(key_" << i << ")s/x\r\n";
    }
  }
  ~ConfigDir() {
    fs::current_path(saved_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_, saved_;
};

void BM_GetConfig(benchmark::State& state) {
  ConfigDir dir;
  for (auto _ : state) {
    auto v = korvane::config::GetConfig("section.3", "key_9");
    if (!v) state.SkipWithError(v.error().text().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_GetConfig);

}  // namespace
