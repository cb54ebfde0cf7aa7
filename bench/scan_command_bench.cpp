// `korvane nginx-scan`, the real program, on generated trees of 300, 1,000
// and 3,000 server blocks with the registry already holding the previous
// scan, beside nginx -T on the same tree. Our share is the command's time
// less nginx -T's; its CPU is the command's and its children's less
// nginx -T's. Each figure is the median of five runs.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/nginx_tree_gen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr int kSizes[] = {300, 1000, 3000};
constexpr int kRuns = 5;

struct Cost {
  double wallMs = 0;
  double cpuMs = 0;  // of the program and the children it waited for
};

double childCpuMs() {
  rusage r{};
  ::getrusage(RUSAGE_CHILDREN, &r);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(r.ru_utime) + ms(r.ru_stime);
}

Cost runOnce(const std::vector<std::string>& argv, const std::string& cwd) {
  korvane::platform::RunOptions opts;
  opts.argv = argv;
  opts.workingDir = cwd;
  opts.timeout = std::chrono::minutes(2);
  opts.outputCap = 64 << 20;
  const double cpu = childCpuMs();
  const auto start = Clock::now();
  auto r = korvane::platform::runProcess(opts);
  Cost c{std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
         childCpuMs() - cpu};
  if (!r || r->exitCode != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(),
                 r ? r->output.substr(0, 500).c_str() : r.error().text().c_str());
    std::exit(1);
  }
  return c;
}

Cost median(const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<Cost> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(runOnce(argv, cwd));
  auto mid = [&](auto field) {
    std::vector<double> v;
    for (const auto& c : runs) v.push_back(c.*field);
    std::ranges::sort(v);
    return v[v.size() / 2];
  };
  return {mid(&Cost::wallMs), mid(&Cost::cpuMs)};
}

}  // namespace

int main(int argc, char** argv) {
  if (::access(kNginx, X_OK) != 0) {
    std::fprintf(stderr, "%s is not installed\n", kNginx);
    return 1;
  }
  // Another build of the program (an older one, say) may be measured instead.
  const char* other = std::getenv("KORVANE_BENCH_PROGRAM");
  const std::string program = other && *other ? other : KORVANE_BIN;
  std::printf("%-8s %-12s %-12s %-12s %-12s %-12s\n", "servers", "nginx -T ms", "scan ms",
              "our share ms", "nginx CPU ms", "our CPU ms");
  // Sizes may be given on the command line instead of the usual three.
  std::vector<int> sizes(std::begin(kSizes), std::end(kSizes));
  if (argc > 1) sizes.clear();
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  for (int n : sizes) {
    std::string tmpl = (fs::temp_directory_path() / "korvane-scan-command-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::string root = tmpl + "/tree", work = tmpl + "/work";
    fs::create_directories(root);
    fs::create_directories(work);
    korvane::testing::writeNginxTree(root, n);
    const std::string conf = root + "/nginx.conf";
    const Cost dump = median({kNginx, "-T", "-p", root + "/", "-c", conf}, root);
    const std::vector<std::string> scan = {program,        "nginx-scan", "--nginx-binary",
                                           kNginx,         "--nginx-config", conf,
                                           "--nginx-prefix", root};
    runOnce(scan, work);  // the registry now holds this tree's scan
    const Cost whole = median(scan, work);
    std::printf("%-8d %-12.0f %-12.0f %-12.0f %-12.0f %-12.0f\n", n, dump.wallMs, whole.wallMs,
                whole.wallMs - dump.wallMs, dump.cpuMs, whole.cpuMs - dump.cpuMs);
    std::fflush(stdout);
    fs::remove_all(tmpl);
  }
  return 0;
}
