// A large host reports thousands of domain entries in every heartbeat, and a
// busy server may answer with many tasks; both run on each tick. Each tick
// also reads the nginx registry for its entries, services and challenge
// directories: here with the registry of a 3,000-block scan (6,000 sites),
// unchanged between ticks and rewritten before each.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "activation/client.h"
#include "activation/wire.h"
#include "nginx/discovery/instance_identity.h"
#include "nginx/discovery/registry.h"
#include "nginx/discovery/reports.h"
#include "nginx/managed/challenge_dirs.h"

namespace {

using namespace korvane::activation;

// Measures the work of one heartbeat in two halves. The wire half encodes a body from generated
// domain entries and decodes a generated reply with many tasks, all in memory. The registry half
// stores a generated scan once in a temporary working directory, then times the reads a tick
// makes, with the file either left alone or replaced before each tick. Both registry benchmarks
// share that directory, and the process stays in it because the registry file is addressed by a
// relative path.
std::vector<DomainEntry> domainEntries(int n) {
  std::vector<DomainEntry> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    DomainEntry d;
    d.SafeDeploy = i % 2 == 0;
    d.BindingID = "binding-" + std::to_string(i);
    d.InstanceID = "3f9a1c0e5b7d2468";
    d.Mode = "nginx";
    d.ConfigPath = "C:\\nginx\\conf\\sites\\site-" + std::to_string(i) + ".conf";
    d.Authorized = true;
    d.Name = "site-" + std::to_string(i) + ".example.com";
    d.HasLocalConfig = true;
    d.SafeNginx = true;
    d.BlockID = "block-" + std::to_string(i);
    d.ServerNames = {d.Name, "www." + d.Name};
    d.Listens = {"443 ssl", "[::]:443 ssl"};
    d.AcmeHTTPEligible = true;
    d.CertNotAfter = 1797487262000;
    d.CertIssuer = "R11";
    out.push_back(std::move(d));
  }
  return out;
}

std::string heartbeatReply(int tasks) {
  HeartbeatResponseData data;
  data.Ok = true;
  data.ServerTime = "2026-12-17T06:01:02Z";
  for (int i = 0; i < tasks; ++i) {
    PendingTask t;
    t.ExpectedFingerprint = std::string(64, 'a');
    t.BindingID = "binding-" + std::to_string(i);
    t.TaskId = 100000 + i;
    t.Domain = "site-" + std::to_string(i) + ".example.com";
    t.CertId = i;
    data.PendingTasks.push_back(std::move(t));
  }
  data.Config.HeartbeatInterval = 30;
  // The reply is built with the program's own encoder and wrapped in the code, message and data
  // envelope that BM_ParseHeartbeatReply unwraps again.
  return compact(Json{{"code", 0}, {"message", "ok"}, {"data", toJson(data)}});
}

void BM_BuildAndEncodeHeartbeat(benchmark::State& state) {
  auto domains = domainEntries(static_cast<int>(state.range(0)));
  std::vector<ServiceReport> services(3, ServiceReport{"nginx", "3f9a1c0e5b7d2468", "1.25.3",
                                                       "C:\\nginx\\nginx.exe",
                                                       "C:\\nginx\\conf\\nginx.conf", "C:\\nginx\\", ""});
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body =
        BuildHeartbeatBody("1.2.3", "auto", services, domains, {"tok"});
    // The inputs do not change between iterations, so the last size stands for every one and can
    // be multiplied by the iteration count below.
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BuildAndEncodeHeartbeat)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ParseHeartbeatReply(benchmark::State& state) {
  std::string body = heartbeatReply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The text is parsed anew in each iteration because decodeEnvelope is handed the value by
    // move, so one parsed value could not serve twice.
    auto value = firstJsonValue(body);
    auto env = decodeEnvelope(std::move(*value));
    auto data = decodeHeartbeatResponseData(env->Data);
    benchmark::DoNotOptimize(data->PendingTasks.data());
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseHeartbeatReply)->Arg(1000)->Unit(benchmark::kMillisecond);

// A working directory whose registry holds a scan of `blocks` blocks of two
// names each, as nginx-scan leaves it; the process stays in it.
void enterRegistryDir(int blocks) {
  // The library may call a benchmark function several times while it settles the iteration count,
  // and two benchmarks come here. Only the first call builds the registry, so its block count
  // holds for the whole run; a later call with another number changes nothing.
  static bool done = false;
  if (done) return;
  done = true;
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-hb-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  // Comes before the scan is stored, so that the registry lands under this directory, where
  // BM_HeartbeatRegistryReplaced looks for it.
  std::filesystem::current_path(tmpl);
  const korvane::nginx::NginxSettings s{"/usr/sbin/nginx", tmpl + "/tree/nginx.conf", tmpl + "/tree",
                                        "127.0.0.1:443"};
  std::vector<korvane::nginx::NginxSite> sites;
  for (int b = 1; b <= blocks; ++b) {
    korvane::nginx::NginxSite site;
    site.InstanceID = korvane::nginx::nginxInstanceID(s);
    // Ten consecutive blocks share a file. Block 23 goes to sites-2.conf with index 4 (23 % 10 +
    // 1), and blocks 20 to 29 take the indexes 1 to 10 there, so file and index together stay
    // distinct. Counting starts at 1, so sites-0.conf gets nine blocks.
    site.ConfigPath = tmpl + "/tree/servers/sites-" + std::to_string(b / 10) + ".conf";
    site.BlockID = korvane::nginx::nginxBlockID(site.InstanceID, site.ConfigPath, b % 10 + 1);
    site.Mode = "https";
    site.ServerNames = {"site" + std::to_string(b) + ".example.test",
                        "www.site" + std::to_string(b) + ".example.test"};
    site.Listens = {"80", "443"};
    site.CertPath = tmpl + "/tree/certs/site.pem";
    site.KeyPath = tmpl + "/tree/certs/site.key";
    site.ListensTLS = site.AcmeHTTPEligible = true;
    site.CertNotAfter = 1797487262000;
    site.CertIssuer = "Korvane Test CA";
    site.SourceHash = std::string(64, 'a');
    for (const auto& name : site.ServerNames) {
      // Only the domain and the binding differ between the names of a block. The same object is
      // refilled and copied into the list, so 3,000 blocks give 6,000 sites.
      site.Domain = name;
      site.BindingID = korvane::nginx::nginxSiteBindingID(site.InstanceID, site.ConfigPath, b, name);
      sites.push_back(site);
    }
  }
  // Without a stored scan the benchmarks would time reads of an empty registry, so the run stops
  // here.
  if (!korvane::nginx::rememberNginxScan(s, sites)) std::abort();
}

void heartbeatRegistryReads() {
  // The reads of one tick, in one place so that both registry benchmarks time the same work; the
  // challenge directories are read twice.
  benchmark::DoNotOptimize(korvane::nginx::collectNginxBindings());
  benchmark::DoNotOptimize(korvane::nginx::storedNginxServices());
  for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(korvane::nginx::readNginxChallengeDirs());
}

// The registry unchanged since the last tick.
void BM_HeartbeatRegistryUnchanged(benchmark::State& state) {
  enterRegistryDir(static_cast<int>(state.range(0)));
  // One read before the loop keeps the cost of the first one out of the timing.
  heartbeatRegistryReads();
  for (auto _ : state) heartbeatRegistryReads();
}
BENCHMARK(BM_HeartbeatRegistryUnchanged)->Arg(3000)->Unit(benchmark::kMillisecond);

// Replaced by another process (nginx-scan beside the daemon, say) before
// every tick: the tick decodes it again.
void BM_HeartbeatRegistryReplaced(benchmark::State& state) {
  enterRegistryDir(static_cast<int>(state.range(0)));
  const std::string file = "config/nginx-bindings.json";
  for (auto _ : state) {
    state.PauseTiming();
    // The content stays the same but the file is a new one. The rename swaps it in as one step and
    // also frees the .new name, which copy_file needs because it refuses an existing target.
    std::filesystem::copy_file(file, file + ".new");
    std::filesystem::rename(file + ".new", file);
    state.ResumeTiming();
    heartbeatRegistryReads();
  }
}
BENCHMARK(BM_HeartbeatRegistryReplaced)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace
