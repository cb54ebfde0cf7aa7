// Local discovery: every pass lets each target refresh what it finds on this
// host through its operation set (nginx's installations, IIS's inventory,
// pfSense's devices). The heartbeat never scans; it reads what the passes
// stored.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

#include "platform/cancel.h"
#include "platform/hook.h"

namespace korvane::agent {

inline constexpr std::chrono::seconds kDiscoveryPeriod{300};

// nginx, then IIS, then pfSense; a fault in one pass does not stop the next.
void runLocalDiscovery();

// The repeating worker; joined when destroyed unless detached.
class DiscoveryWorker {
 public:
  explicit DiscoveryWorker(std::thread t) : thread_(std::move(t)) {}
  DiscoveryWorker(DiscoveryWorker&&) = default;
  DiscoveryWorker& operator=(DiscoveryWorker&&) = delete;
  ~DiscoveryWorker() {
    if (thread_.joinable()) thread_.join();
  }
  void detach() { thread_.detach(); }

 private:
  std::thread thread_;
};

// One pass at once in the caller, then a worker that repeats it every 300 s
// until the token fires. Ticks that fall due during a long pass collapse
// into one, run as soon as that pass ends.
DiscoveryWorker startDiscoveryLoop(platform::CancelToken token);

// The heartbeat loop's start of discovery: startDiscoveryLoop, detached, as
// the loop does not wait for discovery (a pass under way when it stops just
// ends with the process).
extern platform::Hook<void(platform::CancelToken token)> startDiscoveryFunc;

}  // namespace korvane::agent
