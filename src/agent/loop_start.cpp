#include "agent/loop_start.h"

#include <malloc.h>

#include <exception>

#include "agent/approval.h"
#include "agent/discovery_loop.h"
#include "agent/ops/nginx.h"
#include "agent/ops/service_bindings.h"
#include "util/guarded.h"
#include "util/logger.h"

namespace korvane::agent {
namespace {

void runStartSteps(const platform::CancelToken& stop, std::optional<DiscoveryWorker>& discovery) {
  platform::ScopedThreadStop scope(stop);
  util::runGuarded("[heartbeat] approval mode", [] { MigrateApprovalMode(); });
  if (stop.cancelled()) return;
  util::runGuarded("[heartbeat] nginx recovery", [] { nginxOps().recoverNginxFunc(); });
  if (stop.cancelled()) return;
  util::runGuarded("[heartbeat] service recovery", [] { serviceOps().recoverServicesFunc(); });
  if (stop.cancelled()) return;
  util::runGuarded("[heartbeat] discovery start",
                   [&] { discovery.emplace(startDiscoveryFunc(stop)); });
}

}  // namespace

LoopStart::LoopStart(platform::CancelToken stop) {
  try {
    thread_ = std::thread([this, stop, ended = ended_] {
      runStartSteps(stop, discovery_);
      ended.cancel();
      // What the steps read (the registry, journals) was freed into this
      // thread's own malloc arena, which would keep its pages for good.
      ::malloc_trim(0);
    });
  } catch (const std::exception& e) {
    // Without a thread the steps run here, as they always may.
    util::logLine("[heartbeat] start-up thread not started: {}", e.what());
    runStartSteps(stop, discovery_);
    ended_.cancel();
  }
}

LoopStart::~LoopStart() {
  if (thread_.joinable()) thread_.join();
  discovery_.reset();
}

void LoopStart::waitFor(std::chrono::milliseconds limit) const { (void)ended_.waitFor(limit); }

}  // namespace korvane::agent
