#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "agent/approval.h"
#include "agent/deploy_errors.h"
#include "agent/locks.h"
#include "agent/result_queue.h"
#include "agent/task_road.h"
#include "agent/task_workers.h"
#include "config/store.h"
#include "pfsense/agent_side.h"
#include "pfsense/device_ops.h"
#include "pfsense/errors.h"
#include "pfsense/sections_file.h"
#include "platform/clock.h"
#include "util/logger.h"
#include "util/shown_text.h"
#include "util/trim.h"

namespace korvane::pfsense {
namespace {

using activation::DeployResultRequest;
using activation::PendingTask;

constexpr auto kDeployLimit = std::chrono::seconds(180);

const std::map<std::string, std::string>& chineseReasons() {
  static const std::map<std::string, std::string> table = {
      {reason::kAuthFailed, "pfSense 拒绝了 API Key（无效或权限不足）"},
      {reason::kUnreachable, "无法连接 pfSense"},
      {reason::kRefIDNotFound,
       "pfSense 上找不到这张证书（可能已被删除），请刷新主机页面后重新启用"},
      {reason::kApplyFailed, "写入 pfSense 证书失败"},
      {reason::kReloadFailed, "证书已写入 pfSense，但 HAProxy 应用配置失败"},
      {reason::kVerifyMismatch, "写入后从 pfSense 读回的证书与本次部署的证书不一致"},
  };
  return table;
}

DeployResultRequest failed(const PendingTask& task, std::string reasonCode, std::string message) {
  DeployResultRequest r;
  r.TaskId = task.TaskId;
  r.Status = "failed";
  r.ReasonCode = std::move(reasonCode);
  r.ErrorMessage = std::move(message);
  return r;
}

std::string failureMessage(const std::string& reasonCode, const Error& e,
                           const PfSenseSection& section) {
  const std::string described = Describe(e);
  if (section.Transport == kTransportSSH) return described;
  auto it = chineseReasons().find(reasonCode);
  std::string text = it != chineseReasons().end() ? it->second : "pfSense 部署失败";
  if (!described.empty() && described != text) text += "（" + described + "）";
  return text;
}

std::string normalDomain(std::string d) {
  std::transform(d.begin(), d.end(), d.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (d.ends_with('.')) d.pop_back();
  return d;
}

std::string withChain(const std::string& crt, const std::string& ic) {
  const std::string chain = util::trimSpace(ic);
  if (chain.empty() || crt.find(chain) != std::string::npos) return crt;
  std::string out = crt;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out + "\n" + ic;
}

int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             platform::now().time_since_epoch())
      .count();
}

void logSuccessNotes(const PfSenseBinding& b, const PfSenseSection& s, const Deployed& done) {
  const std::string refid = util::escapeControls(b.cert.RefID);
  if (b.cert.WebGUI)
    util::logLine("[pfsense] {}/{}: {}", b.device, refid,
                  "webGUI 也使用这张证书，需要在 pfSense 上手动重启 webGUI 才会生效");
  if (s.Transport == kTransportSSH && s.HAProxyReload && !done.served)
    util::logLine("[pfsense] {}/{}: no HAProxy TLS listener could be probed; verified the Cert "
                  "Manager only",
                  b.device, refid);
  if (!s.HAProxyReload)
    util::logLine("[pfsense] {}/{}: haproxy_reload=false, HAProxy was not applied", b.device,
                  refid);
}

}  // namespace

std::optional<DeployResultRequest> runPfSenseTask(const activation::Credentials& creds,
                                                  const PendingTask& task,
                                                  const PfSenseBinding& b) {
  using agent::reason::kBindingInvalid;
  auto section = LoadSection(config::kConfigFile, b.device);
  if (!section)
    return failed(task, kBindingInvalid, "pfSense 连接配置不存在或无效，请在 Agent 主机上重新运行 pfsense add");

  auto approved = LoadTargetRefIDs(config::kConfigFile, b.device);
  const bool mayDeploy = b.cert.ParseError.empty() && !b.cert.IsCA && !b.cert.DNSNames.empty() &&
                         b.cert.Blocked.empty() &&
                         (agent::ApprovalMode() == agent::kApprovalAuto ||
                          (approved && approved->contains(b.cert.RefID)));
  if (!mayDeploy)
    return failed(task, kBindingInvalid,
                  "该 pfSense 证书未在本机授权（本地审批模式需在 [third.pfsense." + b.device +
                      ".targets] 中列出它的 refid）");
  const std::string domain = normalDomain(task.Domain);
  if (std::find(b.cert.DNSNames.begin(), b.cert.DNSNames.end(), domain) == b.cert.DNSNames.end())
    return failed(task, kBindingInvalid, "任务域名不在该 pfSense 证书的域名中，请刷新主机页面后重新启用");

  std::lock_guard lock(agent::pfsenseTaskLock());
  // A stop came while this task waited its turn: nothing has changed yet,
  // and without an outcome the server hands the task out again.
  if (agent::taskStopRequested()) {
    agent::logLeftForLater(task.TaskId);
    return std::nullopt;
  }
  auto fetched = agent::fetchDeployCertificateFunc(creds, task.TaskId);
  if (!fetched) return failed(task, agent::reason::kFetchFailed, "fetch: " + fetched.error().text());
  // Checked against the name the device certificate carries.
  activation::PendingTask named = task;
  named.Domain = domain;
  if (auto st = agent::validateTaskCertificate(named, fetched->Crt, fetched->Key, fetched->IC); !st)
    return failed(task, agent::reason::kCertificateInvalid, st.error().text());
  const std::string crt = withChain(fetched->Crt, fetched->IC);

  // A stop of the loop ends the exchange with the device too.
  const Context ctx = Context(agent::taskStopToken()).withTimeout(kDeployLimit);
  auto done = deployPfSense(ctx, b.device, b.cert.RefID, section->HAProxyReload,
                            b.cert.Fingerprint, *section, crt, fetched->Key);
  if (!done && agent::taskStopRequested() && isContextError(done.error())) {
    util::logLine("[pfsense] {}/{} task={} stopped before the device answered; left for a later "
                  "heartbeat",
                  b.device, util::escapeControls(b.cert.RefID), task.TaskId);
    return std::nullopt;
  }
  if (!done) {
    std::string code = Reason(done.error());
    if (code.empty()) code = reason::kUnknown;
    util::logLine("[pfsense] {}/{} task={} failed: {} ({})", b.device,
                  util::escapeControls(b.cert.RefID), task.TaskId, code, Describe(done.error()));
    return failed(task, code, failureMessage(code, done.error(), *section));
  }
  auto seen = LeafFingerprint(done->readBack.Crt);
  if (!seen || *seen != task.ExpectedFingerprint)
    return failed(task, reason::kVerifyMismatch, chineseReasons().at(reason::kVerifyMismatch));
  logSuccessNotes(b, *section, *done);
  DeployResultRequest ok;
  ok.TaskId = task.TaskId;
  ok.Status = "success";
  ok.Fingerprint = *seen;
  ok.VerifiedAt = unixMillis();
  return ok;
}

bool handlePfSenseTask(const activation::Credentials& creds, const PendingTask& task) {
  if (task.BindingID.empty()) return false;
  auto binding = findPfSenseBinding(task.BindingID);
  if (!binding) return false;
  auto result = runPfSenseTask(creds, task, *binding);
  if (!result) return true;
  agent::reportOutcome(creds, *result);
  if (result->Status == "success") refreshPfSense(binding->device);
  return true;
}

}  // namespace korvane::pfsense
