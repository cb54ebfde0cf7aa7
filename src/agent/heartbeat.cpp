/*
 * Runs the agent's reporting loop on the calling thread until its token fires. StartHeartbeatLoop
 * checks the pairing, redirects the log, gives the start steps a bounded wait and hands over to
 * Loop. Each round sends queued results, collects the local state, posts it and acts on the reply:
 * the prepare queue first, then the interval, then deploy tasks, which run on workers so that a
 * long deployment doesn't hold up the next heartbeat.
 */
#include "agent/heartbeat.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "activation/client.h"
#include "agent/approval.h"
#include "agent/discovery_loop.h"
#include "agent/heartbeat_ticker.h"
#include "agent/loop_start.h"
#include "agent/ops/iis.h"
#include "agent/ops/nginx.h"
#include "agent/ops/pfsense.h"
#include "agent/prepare_queue.h"
#include "agent/result_flush.h"
#include "agent/result_queue.h"
#include "agent/task_road.h"
#include "agent/task_workers.h"
#include "config/store.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "util/guarded.h"
#include "util/logger.h"
#include "util/output.h"

namespace korvane::agent {

platform::Hook<HeartbeatFn> heartbeatFunc(activation::Heartbeat);

platform::Hook<void(const activation::Credentials&, const activation::PendingTask&)>
    handleDeployTaskFunc(HandleDeployTask);

platform::Hook<void(const TaskWorkers&)> waitForWorkersFunc(
    [](const TaskWorkers& workers) { workers.waitAll(); });

platform::Hook<std::vector<std::string>()> publishedChallengesFunc{PublishedChallenges};

platform::Hook<void(const activation::HeartbeatResponseData&)> handleHeartbeatReplyFunc{
    [](const activation::HeartbeatResponseData& reply) { processPrepareQueue().process(reply); }};

namespace {

using Clock = HeartbeatTicker::Clock;

// Used until the server names an interval, and again when it sends zero or less.
constexpr std::chrono::seconds kDefaultInterval{30};
constexpr std::chrono::seconds kMaxInterval{300};

// A setting that is missing or unreadable becomes "", which StartHeartbeatLoop treats as not
// activated.
std::string mirvoKey(std::string_view key) {
  return config::GetThirdConfig("mirvo", key).value_or("");
}

activation::Credentials readPairing() {
  return {mirvoKey("api_url"), mirvoKey("key_id"), mirvoKey("key_secret")};
}

// Once the file opens, standard output and the log lines go there for the
// rest of the process; a file that does not open changes nothing.
void redirectToLogFile() {
  auto path = config::GetConfig("", "log_file").value_or("");
  if (path.empty()) return;
  auto file = platform::env().openAppend(path, 0644, /*noFollow=*/false);
  if (!file) return;
  auto writer = util::fileWriter(std::move(*file));
  util::setStdoutWriter(writer);
  auto& log = util::logger();
  log.setWriter(writer);
  log.setFlags(util::Logger::kDate | util::Logger::kTime | util::Logger::kMicroseconds);
  util::logLine("[heartbeat] log file: {}", path);
}

// Keeps references to the start steps and the flush, so both must outlive it; StartHeartbeatLoop
// holds them as locals until run returns.
class Loop {
 public:
  Loop(activation::Credentials pairing, std::string version, const LoopStart& start,
       ResultFlush& flush)
      : p_(std::move(pairing)), version_(std::move(version)), start_(start), flush_(flush) {}

  // The first heartbeat waits for the flush no later than firstBy.
  void run(const platform::CancelToken& token, std::chrono::steady_clock::time_point firstBy) {
    // The first round goes out at once, before the ticker is consulted. If the start steps took 4
    // s of the 6 s bound, the flush gets the remaining 2 s. The guard confines an exception to its
    // round.
    util::runGuarded("[heartbeat] heartbeat",
                     [&] { heartbeat(firstBy - std::chrono::steady_clock::now()); });
    while (!platform::waitFor(token, ticker_.untilNext(platform::steadyNow()))) {
      ticker_.fired(platform::steadyNow());
      util::runGuarded("[heartbeat] heartbeat", [&] { heartbeat(kFlushWait); });
    }
    // Tasks are submitted from heartbeat on this same thread, so none can be added from here on;
    // the workers and then the prepare queue are waited for before the loop returns.
    workers_.stop();
    waitForWorkersFunc(workers_);
    processPrepareQueue().join();
  }

 private:
  // Queued results go first, but a slow server holds the heartbeat at most
  // flushWait; the round goes on beside it.
  void heartbeat(std::chrono::steady_clock::duration flushWait) {
    flush_.start();
    flush_.waitFor(flushWait);
    // A stop during the flush wait ends the round before any state is collected or sent.
    if (platform::threadStop().cancelled()) return;
    auto domains = collectLocalDomains();
    auto mode = ApprovalMode();
    auto services = collectServiceReports();
    auto tokens = publishedChallengesFunc();
    auto reply = heartbeatFunc(p_, version_, mode, services, domains, tokens);
    if (!reply) {
      util::logLine("[heartbeat] failed: {}", reply.error().text());
      return;
    }
    // Handled ahead of the tasks, so the early return below doesn't cost the reply's other
    // contents or a changed interval.
    handleHeartbeatReplyFunc(*reply);
    applyInterval(reply->Config.HeartbeatInterval);
    // Deployments wait until start-up recovery has ended; the tasks are dropped here, and a later
    // reply has to bring them again.
    if (!reply->PendingTasks.empty() && !start_.ended()) {
      util::logLine("[heartbeat] {} task(s) left for a later heartbeat: start-up recovery "
                    "still running",
                    reply->PendingTasks.size());
      return;
    }
    // A full pool doesn't end the pass: each remaining task is still offered. With 5 tasks and 2
    // refused as Full, the log says "2 of 5".
    size_t full = 0;
    for (const auto& task : reply->PendingTasks)
      if (startTask(task) == TaskWorkers::Start::Full) ++full;
    if (full)
      util::logLine("[heartbeat] {} of {} task(s) left for a later heartbeat: every worker busy",
                    full, reply->PendingTasks.size());
  }

  void applyInterval(int64_t serverSeconds) {
    auto interval = clampInterval(serverSeconds);
    // Without this test every reply would reset the ticker and write a log line, even with an
    // unchanged interval.
    if (interval == ticker_.interval()) return;
    ticker_.reset(interval, platform::steadyNow());
    util::logLine("[heartbeat] interval updated to {}s by server", interval.count());
  }

  TaskWorkers::Start startTask(const activation::PendingTask& task) {
    // Credentials and task are captured by value, because the job may run after the reply that
    // held the task is gone.
    return workers_.submit(task.TaskId, [p = p_, task] { handleDeployTaskFunc(p, task); });
  }

  activation::Credentials p_;
  std::string version_;
  const LoopStart& start_;
  ResultFlush& flush_;
  HeartbeatTicker ticker_{kDefaultInterval, platform::steadyNow()};
  TaskWorkers workers_;
};

}  // namespace

std::vector<activation::ServiceReport> collectServiceReports() {
  auto out = nginxOps().serviceReportsFunc();
  // Elements of an initializer list are const, so "more" is a copy, and the moves below empty that
  // copy. The order stays nginx, IIS, pfSense.
  for (auto more : {iisOps().iisServicesFunc(), pfsenseOps().pfsenseServicesFunc()})
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  return out;
}

// 0 and -5 give 30 s and 3600 gives 300 s; small positive values are raised to
// kMinHeartbeatInterval.
std::chrono::seconds clampInterval(int64_t seconds) {
  if (seconds <= 0) return kDefaultInterval;
  return std::clamp(std::chrono::seconds(seconds), kMinHeartbeatInterval, kMaxInterval);
}

void StartHeartbeatLoop(platform::CancelToken token, const std::string& version) {
  auto pairing = readPairing();
  // All three values are required; with one empty, the function returns before it redirects output
  // or starts anything.
  if (pairing.apiURL.empty() || pairing.keyId.empty() || pairing.keySecret.empty()) {
    util::logLine("[heartbeat] not activated; loop will not start");
    return;
  }
  redirectToLogFile();
  // The loop's requests end with its stop, and none starts after it.
  platform::ScopedThreadStop stop(token);
  // The first heartbeat waits for the start steps and then the flush, both
  // within the one bound.
  const auto firstBy = std::chrono::steady_clock::now() + kFirstPassWait;
  LoopStart start(token);
  start.waitFor(kFirstPassWait);
  // Given its pairing before the next line moves that object into Loop.
  ResultFlush flush(pairing);
  Loop(std::move(pairing), version, start, flush).run(token, firstBy);
}

}  // namespace korvane::agent
