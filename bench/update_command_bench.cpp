// `korvane update`, the real program, over due records fetched from the
// server double on 127.0.0.1: records per second in wall time, each
// repetition on a fresh store, working directory and set of files. Other
// builds of the program (an older one, say) may be named on the command line
// as label=path; they are measured in turn, repetition by repetition (each
// repetition starting with the next program), in the same run, and the files
// each one wrote are compared byte for byte. Each program's rate is also set
// against the first program's in the same repetition: the median of those
// ratios is steadier than the medians of the rates when the machine's speed
// drifts during the run.
//
//   update_command_bench [--records N] [--reps R] [label=program ...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "db/data_dir.h"
#include "db/database.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/cert_factory.h"
#include "support/file_helpers.h"
#include "support/mirvo/mirvo_double.h"

namespace {

namespace fs = std::filesystem;
using namespace korvane;
using Clock = std::chrono::steady_clock;

struct Program {
  std::string label, path;
  std::vector<double> rates;
  std::map<std::string, std::string> files;  // of its first repetition
};

struct Options {
  int records = 1000;
  int reps = 5;
  std::vector<Program> programs;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--records" && i + 1 < argc) {
      o.records = std::atoi(argv[++i]);
    } else if (a == "--reps" && i + 1 < argc) {
      o.reps = std::atoi(argv[++i]);
    } else if (auto eq = a.find('='); eq != std::string::npos) {
      o.programs.push_back({a.substr(0, eq), a.substr(eq + 1), {}, {}});
    } else {
      std::fprintf(stderr, "usage: %s [--records N] [--reps R] [label=program ...]\n", argv[0]);
      std::exit(2);
    }
  }
  if (o.programs.empty()) o.programs.push_back({"this build", KORVANE_BIN, {}, {}});
  return o;
}

std::string domainOf(int i) { return "site-" + std::to_string(i) + ".test"; }

// One store with every record due and holding texts the server no longer
// serves; each repetition starts from a copy of it. The files are named
// relative to the working directory, so every repetition writes its own.
std::string makeTemplateStore(const std::string& root, int records) {
  const std::string dir = root + "/template";
  auto data = db::dataDirectory.override([&]() -> Result<std::string> { return dir; });
  for (int i = 0; i < records; ++i) {
    db::Certificate r;
    r.Domain = domainOf(i);
    r.Status = "有效";
    r.ExpireTime = platform::unixNow() + 86400;
    r.PublicKey = "old";
    r.PrivateKey = "old";
    r.CertPath = "files/" + r.Domain + ".crt";
    r.KeyPath = "files/" + r.Domain + ".key";
    r.CertSource = "mirvo";
    if (!db::AddCertificateToDBWrapper(r)) std::exit(1);
  }
  db::ResetStoreForTesting();  // closed, so the file holds every record
  return dir;
}

void writeConfig(const std::string& work, const std::string& url) {
  fs::create_directories(work + "/config");
  std::ofstream(work + "/config/conf.ini")
      << "is_init = 1\nrestart_cmd = /bin/true\n\n[third.mirvo]\napi_url = " << url
      << "\nkey_id = kid\nkey_secret = secret\n";
}

std::map<std::string, std::string> filesIn(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = testing::readAll(e.path().string());
  return out;
}

// One repetition: a fresh home with the store, a fresh working directory.
double runOnce(Program& p, const std::string& root, const std::string& storeDir,
               const std::string& url, int records, int rep) {
  const std::string dir = root + "/run-" + std::to_string(rep) + "-" + p.label;
  fs::create_directories(dir + "/home/.korvane");
  fs::copy(storeDir, dir + "/home/.korvane", fs::copy_options::recursive);
  writeConfig(dir + "/work", url);
  platform::RunOptions opts;
  opts.argv = {p.path, "update"};
  opts.workingDir = dir + "/work";
  opts.environment = std::vector<std::string>{"HOME=" + dir + "/home", "TMPDIR=" + dir,
                                              "PATH=/usr/bin:/bin", "NO_COLOR=1"};
  opts.timeout = std::chrono::minutes(10);
  opts.outputCap = 64 << 20;
  const auto start = Clock::now();
  auto r = platform::runProcess(opts);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r || r->exitCode != 0 || r->output.find("更新证书完成") == std::string::npos) {
    std::fprintf(stderr, "%s failed: %s\n", p.path.c_str(),
                 r ? r->output.substr(r->output.size() > 2000 ? r->output.size() - 2000 : 0).c_str()
                   : r.error().text().c_str());
    std::exit(1);
  }
  if (p.files.empty()) p.files = filesIn(dir + "/work/files");
  if (p.files.size() != static_cast<size_t>(2 * records)) {
    std::fprintf(stderr, "%s wrote %zu files\n", p.label.c_str(), p.files.size());
    std::exit(1);
  }
  fs::remove_all(dir);
  return records / seconds;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  std::string tmpl = (fs::temp_directory_path() / "korvane-update-command-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  auto started = testing::MirvoDouble::start();
  if (!started) return 1;
  auto server = std::move(*started);
  server->addKey("kid", "secret");
  std::map<std::string, std::string> want;
  for (int i = 0; i < o.records; ++i) {
    auto leaf = testing::makeLeaf({domainOf(i)});
    server->addCertificate(domainOf(i), {leaf.certPem, "", leaf.keyPem, 0});
    want[domainOf(i) + ".crt"] = leaf.certPem;
    want[domainOf(i) + ".key"] = leaf.keyPem;
  }
  const std::string store = makeTemplateStore(tmpl, o.records);

  // Each repetition starts with the next program, so none always runs just
  // after the same one.
  const size_t n = o.programs.size();
  for (int rep = 0; rep < o.reps; ++rep)
    for (size_t k = 0; k < n; ++k) {
      Program& p = o.programs[(k + static_cast<size_t>(rep)) % n];
      p.rates.push_back(runOnce(p, tmpl, store, server->url(), o.records, rep));
    }

  std::printf("%d records, %d repetitions each, fresh store per repetition\n", o.records, o.reps);
  std::printf("%-14s %-10s %-10s %-10s %-12s  %s\n", "program", "median/s", "min/s", "max/s",
              "vs first", "files as served");
  const Program& first = o.programs.front();
  for (const auto& p : o.programs) {
    std::vector<double> ratios;
    for (size_t i = 0; i < p.rates.size(); ++i) ratios.push_back(p.rates[i] / first.rates[i]);
    std::printf("%-14s %-10.0f %-10.0f %-10.0f %-12.3f  %s\n", p.label.c_str(), median(p.rates),
                *std::ranges::min_element(p.rates), *std::ranges::max_element(p.rates),
                median(ratios), p.files == want ? "yes" : "NO");
  }
  bool same = std::ranges::all_of(o.programs, [&](const Program& p) {
    return p.files == o.programs.front().files;
  });
  std::printf("files byte-identical across programs: %s\n", same ? "yes" : "NO");
  fs::remove_all(tmpl);
  return same ? 0 : 1;
}
