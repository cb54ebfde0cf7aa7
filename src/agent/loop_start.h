// The heartbeat loop's start steps: the approval mode, the recovery of
// interrupted transactions and the start of discovery, in that order, on a
// thread of their own under the loop's stop. The first heartbeat waits for
// them at most kFirstPassWait, as for the discovery pass: a step that hangs
// (another process's registry lock, a reload that does not return) goes on
// beside the heartbeats. Tasks wait until the steps have ended, so recovery
// never meets a deployment. The discovery worker the steps start is kept and
// joined with them, once the stop has ended the runs of its pass.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "agent/discovery_loop.h"
#include "platform/cancel.h"

namespace korvane::agent {

class LoopStart {
 public:
  explicit LoopStart(platform::CancelToken stop);
  // Joins the steps, then the discovery worker: every wait of either ends
  // with the stop.
  ~LoopStart();
  LoopStart(const LoopStart&) = delete;
  LoopStart& operator=(const LoopStart&) = delete;

  // Until the steps have ended, at most limit.
  void waitFor(std::chrono::milliseconds limit) const;
  bool ended() const { return ended_.cancelled(); }

 private:
  platform::CancelToken ended_;
  // Declared before the thread: set by it, destroyed (joined) after it.
  std::optional<DiscoveryWorker> discovery_;
  std::thread thread_;
};

}  // namespace korvane::agent
