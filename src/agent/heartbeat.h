// The server-driven mode: heartbeats at the server's interval, each flushing
// queued results, reporting the host and starting one worker per new task.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "activation/records.h"
#include "platform/hook.h"
#include "platform/cancel.h"

namespace korvane::agent {

using HeartbeatFn = Result<activation::HeartbeatResponseData>(
    const activation::Credentials& creds, const std::string& version,
    const std::string& approvalMode, const std::vector<activation::ServiceReport>& services,
    const std::vector<activation::DomainEntry>& domains,
    const std::vector<std::string>& publishedChallenges);
extern platform::Hook<HeartbeatFn> heartbeatFunc;

// The task worker's body (HandleDeployTask by default).
extern platform::Hook<void(const activation::Credentials& creds,
                           const activation::PendingTask& task)>
    handleDeployTaskFunc;

// Takes the whole heartbeat reply: queues its prepare items on the process's
// prepare queue, then publishes and prunes its challenges.
extern platform::Hook<void(const activation::HeartbeatResponseData& reply)>
    handleHeartbeatReplyFunc;

// The token files in place (PublishedChallenges by default).
extern platform::Hook<std::vector<std::string>()> publishedChallengesFunc;

class TaskWorkers;
// The loop's last step once cancelled: the wait until every task worker has
// ended (TaskWorkers::waitAll). Tests watch that it happens.
extern platform::Hook<void(const TaskWorkers& workers)> waitForWorkersFunc;

// Returns when the token is cancelled and every task worker and the
// discovery worker have ended, or at once when the host is not paired.
void StartHeartbeatLoop(platform::CancelToken token, const std::string& version);

std::vector<activation::DomainEntry> collectLocalDomains();
// Every target's service reports: nginx's, then IIS's, then pfSense's.
std::vector<activation::ServiceReport> collectServiceReports();

// The shortest interval the server can set.
inline constexpr std::chrono::seconds kMinHeartbeatInterval{5};

// The server's interval in seconds, clamped: <=0 -> 30, <5 -> 5, >300 -> 300.
std::chrono::seconds clampInterval(int64_t seconds);

}  // namespace korvane::agent
