// A large IIS host: the inventory answer of 2,000 sites with 10,000 bindings
// is read into site entries at every heartbeat, discovery pass and prepare
// batch; the script that produces it may take up to 60 s, reading it must
// stay in milliseconds.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "iis/inventory.h"
#include "iis/site_entries.h"

namespace {

using namespace korvane::iis;

// Each site: http and https for its own host, a www alias over http, a
// second https port and a binding without host.
std::string inventoryAnswer(int sites) {
  iisInventory inv{true, "10.0", true, {}};
  for (int i = 0; i < sites; ++i) {
    const std::string host = "site-" + std::to_string(i) + ".example.com";
    iisInventorySite s{"Site " + std::to_string(i), i + 1, "Started", "/srv/www/site-" + std::to_string(i), {}};
    auto https = [&](std::string info) {
      return iisInventoryBinding{"https", std::move(info), 1, std::string(40, 'A'), "My", true, 1797487262000, "R11"};
    };
    s.Bindings = {iisInventoryBinding{"http", "*:80:" + host},
                  https("*:443:" + host),
                  iisInventoryBinding{"http", "*:80:www." + host},
                  https("*:8443:" + host),
                  iisInventoryBinding{"http", "10.0.0." + std::to_string(i % 250 + 1) + ":8080:"}};
    inv.Sites.push_back(std::move(s));
  }
  return toJson(inv).dump();
}

void BM_InventoryToSiteEntries(benchmark::State& state) {
  const std::string answer = inventoryAnswer(static_cast<int>(state.range(0)));
  size_t entries = 0;
  for (auto _ : state) {
    auto inv = parseIISInventory(answer);
    if (!inv) state.SkipWithError(inv.error().text().c_str());
    auto list = iisEntries(*inv, [](const std::string&) { return true; });
    entries = list.entries.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_InventoryToSiteEntries)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
