// `korvane nginx-scan`, the real program, on generated trees of server blocks,
// with nginx -T replayed: nginx dumps each tree once, and the scan then runs
// a wrapper in its place that prints that recorded dump. So the command's
// whole-process time, CPU and peak memory are Korvane's own share (nginx's
// own dump time swings too much to be subtracted). Each figure is the median
// of five runs, in two states: the registry already holding the tree's scan
// ("present"), and a fresh working directory ("fresh").
//
//   scan_command_bench [--program LABEL=PATH]... [SERVERS...]
//     measures each program (default: this build's) side by side, runs
//     interleaved; SERVERS defaults to 300, 1000 and 3000.
//   scan_command_bench --make-registry DIR SERVERS PROGRAM
//     leaves in DIR/work a working directory whose registry holds the scan
//     of a generated tree of that many blocks (for the idle-daemon bench);
//     the tree itself is removed again.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/nginx_tree_gen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr int kRuns = 5;

struct Cost {
  double wallMs = 0, cpuMs = 0, peakMiB = 0;
};

struct Program {
  std::string label, path;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Runs argv in cwd with standard output to outPath; its own rusage.
Cost run(const std::vector<std::string>& argv, const std::string& cwd,
         const std::string& outPath = "/dev/null") {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open("/dev/null", O_WRONLY);
    if (out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::setenv("NO_COLOR", "1", 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) die("wait failed");
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed in " + cwd);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {wall, ms(ru.ru_utime) + ms(ru.ru_stime), static_cast<double>(ru.ru_maxrss) / 1024.0};
}

Cost median(std::vector<Cost> runs) {
  auto mid = [&](double Cost::*field) {
    std::vector<double> v;
    for (const auto& c : runs) v.push_back(c.*field);
    std::ranges::sort(v);
    return v[v.size() / 2];
  };
  return {mid(&Cost::wallMs), mid(&Cost::cpuMs), mid(&Cost::peakMiB)};
}

// A tree, its dump recorded once, and a wrapper that prints it. Kept below
// this program's own directory: the binary check refuses an nginx in a
// directory anybody may write (as /tmp is).
struct Replay {
  fs::path dir;
  std::string conf, prefix, wrapper;

  explicit Replay(int servers) {
    std::string tmpl = (fs::canonical("/proc/self/exe").parent_path() / "scan-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
    dir = tmpl;
    const std::string root = (dir / "tree").string();
    fs::create_directories(root);
    fs::create_directories(dir / "bin");
    fs::permissions(dir / "bin", fs::perms(0755));
    korvane::testing::writeNginxTree(root, servers);
    conf = root + "/nginx.conf";
    prefix = root;
    const std::string dump = (dir / "dump.txt").string();
    run({kNginx, "-T", "-p", root + "/", "-c", conf}, root, dump);
    wrapper = (dir / "bin/nginx").string();
    std::ofstream(wrapper) << "#!/bin/sh\nexec /bin/cat '" << dump << "'\n";
    fs::permissions(wrapper, fs::perms(0755));
  }
  ~Replay() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::vector<std::string> scan(const std::string& program) const {
    return {program, "nginx-scan", "--nginx-binary", wrapper, "--nginx-config", conf,
            "--nginx-prefix", prefix};
  }
  std::string workDir(const std::string& name) const {
    const fs::path p = dir / ("work-" + name);
    fs::create_directories(p);
    return p.string();
  }
};

void printRow(int servers, const std::string& label, const char* state, const Cost& c) {
  std::printf("%-8d %-10s %-8s %10.0f %10.0f %10.1f\n", servers, label.c_str(), state, c.wallMs,
              c.cpuMs, c.peakMiB);
  std::fflush(stdout);
}

void measure(int servers, const std::vector<Program>& programs) {
  const Replay replay(servers);
  std::vector<std::string> present;
  for (const auto& p : programs) {
    present.push_back(replay.workDir(p.label));
    run(replay.scan(p.path), present.back());  // the registry now holds this tree's scan
  }
  std::vector<std::vector<Cost>> withRegistry(programs.size()), fresh(programs.size());
  for (int i = 0; i < kRuns; ++i) {
    for (size_t p = 0; p < programs.size(); ++p) {
      withRegistry[p].push_back(run(replay.scan(programs[p].path), present[p]));
      const std::string empty = replay.workDir(programs[p].label + "-fresh");
      fresh[p].push_back(run(replay.scan(programs[p].path), empty));
      fs::remove_all(empty);
    }
  }
  for (size_t p = 0; p < programs.size(); ++p)
    printRow(servers, programs[p].label, "present", median(withRegistry[p]));
  for (size_t p = 0; p < programs.size(); ++p)
    printRow(servers, programs[p].label, "fresh", median(fresh[p]));
}

int makeRegistry(const std::string& dir, int servers, const std::string& program) {
  const fs::path work = fs::path(dir) / "work";
  fs::create_directories(work);
  const Replay replay(servers);
  run(replay.scan(program), work.string());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (::access(kNginx, X_OK) != 0) die(std::string(kNginx) + " is not installed");
  if (argc == 5 && std::string(argv[1]) == "--make-registry")
    return makeRegistry(argv[2], std::atoi(argv[3]), argv[4]);
  std::vector<Program> programs;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--program" && i + 1 < argc) {
      const std::string named = argv[++i];
      const auto eq = named.find('=');
      if (eq == std::string::npos) die("--program LABEL=PATH");
      programs.push_back({named.substr(0, eq), named.substr(eq + 1)});
    } else {
      sizes.push_back(std::atoi(a.c_str()));
    }
  }
  if (programs.empty()) programs.push_back({"this", KORVANE_BIN});
  if (sizes.empty()) sizes = {300, 1000, 3000};
  std::printf("%-8s %-10s %-8s %10s %10s %10s\n", "servers", "program", "registry", "wall ms",
              "CPU ms", "peak MiB");
  for (int n : sizes) measure(n, programs);
  return 0;
}
