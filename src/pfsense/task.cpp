#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include "agent/approval.h"
#include "agent/deploy_errors.h"
#include "agent/deploy_target.h"
#include "agent/locks.h"
#include "agent/task_road.h"
#include "agent/task_workers.h"
#include "config/store.h"
#include "pfsense/agent_side.h"
#include "pfsense/device_ops.h"
#include "pfsense/errors.h"
#include "pfsense/sections_file.h"
#include "platform/cancel.h"
#include "util/logger.h"
#include "util/shown_text.h"
#include "util/strings.h"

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

std::string failureMessage(const std::string& reasonCode, const Error& e,
                           const PfSenseSection& section) {
  const std::string described = Describe(e);
  if (section.Transport == kTransportSSH) return described;
  auto it = chineseReasons().find(reasonCode);
  std::string text = it != chineseReasons().end() ? it->second : "pfSense 部署失败";
  if (!described.empty() && described != text) text += "（" + described + "）";
  return text;
}

// The task's name as device certificates carry it.
std::string normalDomain(const std::string& d) {
  std::string out = util::lower(d);
  if (out.ends_with('.')) out.pop_back();
  return out;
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

// The device handed back another certificate than the task's.
struct ReadBackMismatch : platform::ErrorDetail {};

// A device certificate: deployed under the pfSense task lock, its failures
// in the device's reason codes and texts, the device scanned again after a
// reported success.
class DeviceTarget final : public agent::DeployTarget {
 public:
  DeviceTarget(PfSenseBinding b, PfSenseSection s, const PendingTask& task, std::string name)
      : binding_(std::move(b)),
        section_(std::move(s)),
        taskId_(task.TaskId),
        expected_(task.ExpectedFingerprint),
        name_(std::move(name)) {}

  // Checked against the name the device certificate carries.
  std::string certificateName(const PendingTask&) const override { return name_; }
  agent::LockPolicy lockPolicy() const override { return {&agent::pfsenseTaskLock(), false}; }
  agent::ChainJoin chainJoin() const override { return agent::ChainJoin::TrimmedEnd; }

  Result<std::string> deploy(const agent::CheckedCertificate& cert) override {
    // A stop of the loop ends the exchange with the device too.
    const Context ctx = Context(agent::taskStopToken()).withTimeout(kDeployLimit);
    const DeployRequest req{binding_.device,    binding_.cert.RefID, section_.HAProxyReload,
                            binding_.cert.Fingerprint, cert.chain,   cert.key};
    auto done = deployPfSense(ctx, section_, req);
    if (!done) return fail(std::move(done.error()));
    auto seen = LeafFingerprint(done->readBack.Crt);
    if (!seen || *seen != expected_)
      return fail(Error::typed(ReadBackMismatch{}, "read-back certificate differs"));
    logSuccessNotes(binding_, section_, *done);
    return *seen;
  }

  agent::TaskFailure failure(agent::TaskStep step, const Error& e) const override {
    if (step == agent::TaskStep::Fetch) return {agent::reason::kFetchFailed, "fetch: " + e.text()};
    if (step == agent::TaskStep::Certificate) return {agent::reason::kCertificateInvalid, e.text()};
    if (step != agent::TaskStep::Deploy) return DeployTarget::failure(step, e);
    if (e.has<ReadBackMismatch>())
      return {reason::kVerifyMismatch, chineseReasons().at(reason::kVerifyMismatch)};
    std::string code = Reason(e);
    if (code.empty()) code = reason::kUnknown;
    util::logLine("[pfsense] {}/{} task={} failed: {} ({})", binding_.device, refid(), taskId_,
                  code, Describe(e));
    return {code, failureMessage(code, e, section_)};
  }

  bool endedByStop(const Error& e) const override {
    if (!isContextError(e)) return false;
    util::logLine("[pfsense] {}/{} task={} stopped before the device answered; left for a later "
                  "heartbeat",
                  binding_.device, refid(), taskId_);
    return true;
  }

  void afterSuccess() override {
    // A stop of the loop ends the scan's exchange too; the record then stays.
    platform::ScopedThreadStop stop(agent::taskStopToken());
    refreshPfSense(binding_.device);
  }

 private:
  std::string refid() const { return util::escapeControls(binding_.cert.RefID); }

  PfSenseBinding binding_;
  PfSenseSection section_;
  int64_t taskId_;
  std::string expected_, name_;
};

DeployResultRequest refused(const PendingTask& task, std::string message) {
  return agent::taskOutcome(task.TaskId, "failed", agent::reason::kBindingInvalid,
                            std::move(message));
}

}  // namespace

agent::TaskClaim claimPfSenseTask(const PendingTask& task) {
  if (task.BindingID.empty()) return agent::NotMine{};
  auto found = findPfSenseBinding(task.BindingID);
  if (!found) return agent::NotMine{};
  const PfSenseBinding& b = *found;
  auto section = LoadSection(config::kConfigFile, b.device);
  if (!section)
    return refused(task, "pfSense 连接配置不存在或无效，请在 Agent 主机上重新运行 pfsense add");

  auto approved = LoadTargetRefIDs(config::kConfigFile, b.device);
  const bool mayDeploy = b.cert.ParseError.empty() && !b.cert.IsCA && !b.cert.DNSNames.empty() &&
                         b.cert.Blocked.empty() &&
                         (agent::ApprovalMode() == agent::kApprovalAuto ||
                          (approved && approved->contains(b.cert.RefID)));
  if (!mayDeploy)
    return refused(task, "该 pfSense 证书未在本机授权（本地审批模式需在 [third.pfsense." +
                             b.device + ".targets] 中列出它的 refid）");
  std::string domain = normalDomain(task.Domain);
  if (std::find(b.cert.DNSNames.begin(), b.cert.DNSNames.end(), domain) == b.cert.DNSNames.end())
    return refused(task, "任务域名不在该 pfSense 证书的域名中，请刷新主机页面后重新启用");
  return std::make_shared<DeviceTarget>(std::move(*found), std::move(*section), task,
                                        std::move(domain));
}

}  // namespace korvane::pfsense
