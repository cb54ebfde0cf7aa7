#include "agent/discovery_loop.h"

#include <algorithm>

#include "agent/ops/iis.h"
#include "agent/ops/nginx.h"
#include "agent/ops/pfsense.h"
#include "platform/clock.h"
#include "util/guarded.h"

namespace korvane::agent {

using Clock = std::chrono::steady_clock;

namespace {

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
  // Nothing a pass throws may end the worker or the heartbeat loop's start.
  util::runGuarded("[discovery] nginx", [] { (void)nginxOps().runNginxAutoDiscoveryFunc(); });
  util::runGuarded("[discovery] iis", [] { iisOps().runIISAutoDiscoveryFunc(); });
  util::runGuarded("[discovery] pfsense", [] { pfsenseOps().runPfSenseDiscoveryFunc(); });
}

DiscoveryWorker startDiscoveryLoop(platform::CancelToken token,
                                   std::chrono::milliseconds firstPassWait) {
  platform::CancelToken firstPassDone;
  DiscoveryWorker worker(std::thread([token = std::move(token), firstPassDone] {
    platform::ScopedThreadStop stop(token);
    runLocalDiscovery();
    firstPassDone.cancel();
    util::runGuarded("[discovery] worker", [&] { repeat(token); });
  }));
  // A wait for the worker, not a pause on the clock: it ends with the pass.
  (void)firstPassDone.waitFor(firstPassWait);
  return worker;
}

platform::Hook<DiscoveryWorker(platform::CancelToken)> startDiscoveryFunc{
    [](platform::CancelToken token) { return startDiscoveryLoop(std::move(token)); }};

}  // namespace korvane::agent
