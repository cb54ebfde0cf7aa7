#include "agent/heartbeat.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "activation/client.h"
#include "agent/approval.h"
#include "agent/guarded.h"
#include "agent/heartbeat_ticker.h"
#include "agent/nginx_hooks.h"
#include "agent/result_queue.h"
#include "agent/task_road.h"
#include "agent/task_workers.h"
#include "config/store.h"
#include "platform/env.h"
#include "util/logger.h"
#include "util/output.h"

namespace korvane::agent {

platform::Hook<HeartbeatFn> heartbeatFunc(activation::Heartbeat);

platform::Hook<void(const std::string&, const std::string&, const std::string&,
                    const activation::PendingTask&)>
    handleDeployTaskFunc(HandleDeployTask);

platform::Hook<std::chrono::steady_clock::time_point()> tickerNowFunc(
    std::chrono::steady_clock::now);

platform::Hook<bool(const util::CancelToken&, std::chrono::steady_clock::duration)> tickerWaitFunc(
    [](const util::CancelToken& token, std::chrono::steady_clock::duration untilTick) {
      return token.waitFor(untilTick);
    });

platform::Hook<void(const TaskWorkers&)> waitForWorkersFunc(
    [](const TaskWorkers& workers) { workers.waitAll(); });

namespace {

using Clock = HeartbeatTicker::Clock;

constexpr std::chrono::seconds kDefaultInterval{30};
constexpr std::chrono::seconds kMinInterval{5};
constexpr std::chrono::seconds kMaxInterval{300};

struct Pairing {
  std::string apiURL, keyId, keySecret;
};

std::string mirvoKey(std::string_view key) {
  return config::GetThirdConfig("mirvo", key).value_or("");
}

Pairing readPairing() { return {mirvoKey("api_url"), mirvoKey("key_id"), mirvoKey("key_secret")}; }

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

// A fault in one step is logged and the loop goes on with the next.
void guarded(std::string_view step, const std::function<void()>& fn) {
  runGuarded(fmt::format("[heartbeat] {}", step), fn);
}

class Loop {
 public:
  Loop(Pairing pairing, std::string version)
      : p_(std::move(pairing)), version_(std::move(version)) {}

  void run(const util::CancelToken& token) {
    guarded("heartbeat", [&] { heartbeat(); });
    while (!tickerWaitFunc(token, ticker_.untilNext(tickerNowFunc()))) {
      ticker_.fired(tickerNowFunc());
      guarded("heartbeat", [&] { heartbeat(); });
    }
    workers_.stop();
    waitForWorkersFunc(workers_);
  }

 private:
  void heartbeat() {
    flushDeployReceipts(p_.apiURL, p_.keyId, p_.keySecret);
    auto domains = collectLocalDomains();
    auto mode = ApprovalMode();
    auto services = serviceReportsFunc();
    auto tokens = publishedChallengesFunc();
    auto reply = heartbeatFunc(p_.apiURL, p_.keyId, p_.keySecret, version_, mode, services,
                               domains, tokens);
    if (!reply) {
      util::logLine("[heartbeat] failed: {}", reply.error().text());
      return;
    }
    handleHeartbeatReplyFunc(*reply);
    applyInterval(reply->Config.HeartbeatInterval);
    size_t full = 0;
    for (const auto& task : reply->PendingTasks)
      if (startTask(task) == TaskWorkers::Start::Full) ++full;
    if (full)
      util::logLine("[heartbeat] {} of {} task(s) left for a later heartbeat: every worker busy",
                    full, reply->PendingTasks.size());
  }

  void applyInterval(int64_t serverSeconds) {
    auto interval = clampInterval(serverSeconds);
    if (interval == ticker_.interval()) return;
    ticker_.reset(interval, tickerNowFunc());
    util::logLine("[heartbeat] interval updated to {}s by server", interval.count());
  }

  TaskWorkers::Start startTask(const activation::PendingTask& task) {
    return workers_.submit(task.TaskId, [p = p_, task] {
      handleDeployTaskFunc(p.apiURL, p.keyId, p.keySecret, task);
    });
  }

  Pairing p_;
  std::string version_;
  HeartbeatTicker ticker_{kDefaultInterval, tickerNowFunc()};
  TaskWorkers workers_;
};

}  // namespace

std::chrono::seconds clampInterval(int64_t seconds) {
  if (seconds <= 0) return kDefaultInterval;
  return std::clamp(std::chrono::seconds(seconds), kMinInterval, kMaxInterval);
}

void StartHeartbeatLoop(util::CancelToken token, const std::string& version) {
  auto pairing = readPairing();
  if (pairing.apiURL.empty() || pairing.keyId.empty() || pairing.keySecret.empty()) {
    util::logLine("[heartbeat] not activated; loop will not start");
    return;
  }
  redirectToLogFile();
  MigrateApprovalMode();
  guarded("nginx recovery", [] { recoverNginxFunc(); });
  guarded("service recovery", [] { recoverServicesFunc(); });
  guarded("discovery start", [&] { startDiscoveryFunc(token); });
  Loop(std::move(pairing), version).run(token);
}

}  // namespace korvane::agent
