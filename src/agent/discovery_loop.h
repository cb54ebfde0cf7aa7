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
// How long the caller waits for the first pass: with the loop's start steps
// and the first heartbeat, the heartbeat loop is reporting within 10 s.
inline constexpr std::chrono::seconds kFirstPassWait{6};

// nginx, then IIS, then pfSense; a fault in one pass does not stop the next.
// Runs on the calling thread; its waits end when the thread's stop
// (platform::threadStop) fires.
void runLocalDiscovery();

// The repeating worker; joined when destroyed. None: no thread.
class DiscoveryWorker {
 public:
  DiscoveryWorker() = default;
  explicit DiscoveryWorker(std::thread t) : thread_(std::move(t)) {}
  DiscoveryWorker(DiscoveryWorker&&) = default;
  DiscoveryWorker& operator=(DiscoveryWorker&&) = delete;
  ~DiscoveryWorker() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// A worker that runs one pass at once and then one every 300 s until the
// token fires, which also ends the waits of a pass under way. The caller
// returns once the first pass has ended, or after firstPassWait: what has not
// answered by then is stored when it does, and the heartbeat reports the last
// stored state meanwhile. Ticks that fall due during a long pass collapse
// into one, run as soon as that pass ends.
DiscoveryWorker startDiscoveryLoop(platform::CancelToken token,
                                   std::chrono::milliseconds firstPassWait = kFirstPassWait);

// The heartbeat loop's start of discovery: startDiscoveryLoop. The loop
// joins the worker once its token has fired, so the runs of a pass under way
// are ended before the loop returns, never left to outlive the process.
extern platform::Hook<DiscoveryWorker(platform::CancelToken token)> startDiscoveryFunc;

}  // namespace korvane::agent
