// "update" over many due records against the server double on 127.0.0.1:
// records per second and the peak resident memory, beside the bare fetches,
// so the renewal's own share of the time shows.
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "certlist/renewal.h"
#include "certlist/sources.h"
#include "config/store.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "platform/clock.h"
#include "support/cert_factory.h"
#include "support/mirvo/mirvo_double.h"
#include "support/temp_dir.h"
#include "util/output.h"

namespace {

using namespace korvane;

// Each benchmark builds its own World: a server double holding one generated certificate per
// domain, a configuration pointing at that server, and a store with one matching record per
// domain. The update run makes all records due again before each timed pass, then renews them
// through the whole update path. The fetch run asks the same server for the same domains without
// calling the update, which gives the baseline. Both report records per second, so the two rates
// can be compared directly.
class NullWriter : public util::Writer {
 public:
  void write(std::string_view) override {}
};

struct World {
  explicit World(int n) : count(n) {
    std::filesystem::current_path(dir.path());
    auto started = testing::MirvoDouble::start();
    if (!started) std::abort();
    server = std::move(*started);
    server->addKey("kid", "secret");
    std::filesystem::create_directories("config");
    // Written only after the server has started, because its address goes into api_url. The path
    // is relative and depends on the change of directory above.
    std::ofstream("config/conf.ini") << "is_init = 1\nrestart_cmd = /bin/true\n\n[third.mirvo]\n"
                                     << "api_url = " << server->url()
                                     << "\nkey_id = kid\nkey_secret = secret\n";
    for (int i = 0; i < n; ++i) {
      // BM_FetchOnly builds the same names by hand, so the two patterns have to stay equal.
      std::string domain = "site-" + std::to_string(i) + ".test";
      auto leaf = testing::makeLeaf({domain});
      server->addCertificate(domain, {leaf.certPem, "", leaf.keyPem, 0});
      db::Certificate r;
      r.Domain = domain;
      r.CertPath = dir.path() + "/files/" + domain + ".crt";
      r.KeyPath = dir.path() + "/files/" + domain + ".key";
      r.CertSource = "mirvo";
      if (!db::AddCertificateToDBWrapper(r)) std::abort();
    }
  }
  // Every record due again, with texts that differ from the server's.
  void makeDue() {
    auto records = db::GetAllCertificatesWrapper();
    // Each record is copied, changed and written back; changing the copy alone would leave the
    // store as it was.
    for (auto r : *records) {
      // 86400 seconds puts the expiry one day ahead, so the records are near their end but not yet
      // expired.
      r.ExpireTime = platform::unixNow() + 86400;
      r.PublicKey = "old";
      if (!db::UpdateCertificateInDBWrapper(r)) std::abort();
    }
  }

  int count;
  // Comes before the override and the server, so the directory outlives both; the override's
  // callback reads its path.
  testing::TempDir dir;
  decltype(db::dataDirectory.override({})) data = db::dataDirectory.override(
      [this]() -> Result<std::string> { return dir.path() + "/store"; });
  std::unique_ptr<testing::MirvoDouble> server;
  util::ScopedStdout quiet{std::make_shared<NullWriter>()};
};

long peakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_UpdateDueRecords(benchmark::State& state) {
  World world(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    world.makeDue();
    state.ResumeTiming();
    if (!certlist::UpdateCertificates()) state.SkipWithError("update failed");
  }
  // Total records over all passes, divided by the measured time: 1,000 records in 3 passes count
  // as 3,000. The paused makeDue calls are not part of that time.
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(world.count) * state.iterations(),
                         benchmark::Counter::kIsRate);
  state.counters["peak_rss_KiB"] = static_cast<double>(peakRssKiB());
}
BENCHMARK(BM_UpdateDueRecords)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FetchOnly(benchmark::State& state) {
  World world(static_cast<int>(state.range(0)));
  for (auto _ : state)
    for (int i = 0; i < world.count; ++i)
      benchmark::DoNotOptimize(certlist::GetMirvoCertificate("site-" + std::to_string(i) + ".test"));
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(world.count) * state.iterations(),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FetchOnly)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
