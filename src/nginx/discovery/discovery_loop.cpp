#include <algorithm>
#include <exception>
#include <functional>

#include "agent/ops/iis.h"
#include "agent/ops/pfsense.h"
#include "nginx/discovery/discovery.h"
#include "platform/clock.h"
#include "util/diag_log.h"
#include "util/logger.h"

namespace korvane::nginx {

using Clock = std::chrono::steady_clock;

namespace {

// Nothing a pass throws may end the worker or the heartbeat loop's start.
void guarded(std::string_view pass, const std::function<void()>& fn) {
  auto report = [&](std::string_view what) {
    util::logLine("[discovery] {} fault: {}", pass, what);
    util::DiagLogPanic(fmt::format("[discovery] {}", pass), what);
  };
  try {
    fn();
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown exception");
  }
}

// Ticks keep a fixed schedule; the ones missed during a long pass are
// dropped except one, so such a pass is followed at once by one more.
void repeat(const platform::CancelToken& token) {
  Clock::time_point next = platform::steadyNow() + kDiscoveryPeriod;
  auto untilNext = [&] { return std::max(next - platform::steadyNow(), Clock::duration::zero()); };
  while (!platform::waitFor(token, untilNext())) {
    const Clock::time_point fired = platform::steadyNow();
    do next += kDiscoveryPeriod;
    while (next <= fired);
    runLocalDiscovery();
  }
}

}  // namespace

void runLocalDiscovery() {
  guarded("nginx", [] { RunNginxAutoDiscovery(); });
  guarded("iis", [] { agent::iisOps().runIISAutoDiscoveryFunc(); });
  guarded("pfsense", [] { agent::pfsenseOps().runPfSenseDiscoveryFunc(); });
}

DiscoveryWorker startNginxDiscoveryLoop(platform::CancelToken token) {
  runLocalDiscovery();
  return DiscoveryWorker(std::thread([token = std::move(token)] {
    guarded("worker", [&] { repeat(token); });
  }));
}

}  // namespace korvane::nginx
