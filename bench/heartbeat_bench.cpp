// A large host reports thousands of domain entries in every heartbeat, and a
// busy server may answer with many tasks; both run on each tick.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "activation/client.h"
#include "activation/wire.h"

namespace {

using namespace korvane::activation;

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
    auto value = firstJsonValue(body);
    auto env = decodeEnvelope(std::move(*value));
    auto data = decodeHeartbeatResponseData(env->Data);
    benchmark::DoNotOptimize(data->PendingTasks.data());
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseHeartbeatReply)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
