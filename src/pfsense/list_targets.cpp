/*
 * Finds the pfSense targets of a domain and deploys a certificate to one of them. deployListTarget
 * reads the device's section from the configuration at each call, wraps the caller's store in a
 * ForwardingStore, and hands both to deployTo, which goes over SSH or REST by the section's
 * transport. Success comes back as nullopt, and a failure as a TargetFailure with a reason code.
 */
#include "pfsense/list_targets.h"

#include <algorithm>
#include <chrono>

#include "config/store.h"
#include "pfsense/device_ops.h"
#include "pfsense/errors.h"
#include "pfsense/sections_file.h"

namespace korvane::pfsense {
namespace {

constexpr auto kSSHLimit = std::chrono::seconds(180);
constexpr int kListRetries = 3;

// The pfSense view of the caller's store.
class ForwardingStore : public StateStore {
 public:
  // Keeps only a reference, so the caller's store must outlive this object.
  explicit ForwardingStore(agent::ReloadStateStore& to) : to_(to) {}
  Result<std::string> Get(const std::string& key) override { return to_.Get(key); }
  Status Save(const std::string& key, const std::string& value) override {
    return to_.Save(key, value);
  }

 private:
  agent::ReloadStateStore& to_;
};

Result<PfSenseSection> currentSection(const std::string& name) {
  auto sections = LoadAllPfSenseSections(config::kConfigFile);
  if (!sections) return fail(std::move(sections.error()));
  auto it = std::find_if(sections->begin(), sections->end(),
                         [&](const PfSenseSection& s) { return s.Name == name; });
  // The target list may have been loaded before the section was removed, so a missing name is an
  // ordinary error here.
  if (it == sections->end()) return fail(apiError(0, "section " + name + " disappeared"));
  return *it;
}

Status deployTo(const PfSenseSection& s, const agent::PfSenseListTarget& t,
                const std::string& cert, const std::string& key, StateStore& store) {
  // The empty string is expect: whatever certificate the device holds under this refid may be
  // replaced.
  const DeployRequest req{s.Name, t.RefID, t.HAProxyReload, "", cert, key};
  if (s.Transport == kTransportSSH) {
    auto done = sshOps().deploySSH(Context().withTimeout(kSSHLimit), s.SSH, req, store);
    if (!done) return fail(std::move(done.error()));
    return {};
  }
  ClientConfig c = newPfSenseClient(s).config();
  // Changes a copy of the section's client settings, so the retry count holds for this deployment
  // alone.
  c.Retries = kListRetries;
  auto done = DeployVerified(Context(), Client(std::move(c)), store, req);
  if (!done) return fail(std::move(done.error()));
  return {};
}

}  // namespace

Result<std::vector<agent::PfSenseListTarget>> loadListTargets(const std::string& domain) {
  auto targets = LoadTargetsForDomain(config::kConfigFile, domain);
  if (!targets) return fail(std::move(targets.error()));
  std::vector<agent::PfSenseListTarget> out;
  for (const auto& t : *targets) out.push_back({t.Name, t.RefID, t.HAProxyReload});
  return out;
}

std::optional<agent::TargetFailure> deployListTarget(const agent::PfSenseListTarget& target,
                                                     const std::string& cert,
                                                     const std::string& key,
                                                     agent::ReloadStateStore& store) {
  ForwardingStore forwarding(store);
  auto section = currentSection(target.Device);
  Status done = section ? deployTo(*section, target, cert, key, forwarding)
                        : Status(fail(std::move(section.error())));
  if (done) return std::nullopt;
  // Has to be read before the error is moved into the result below. An error that carries no
  // reason is reported as kUnknown.
  std::string code = Reason(done.error());
  if (code.empty()) code = reason::kUnknown;
  return agent::TargetFailure{"pfsense", target.Device, target.RefID, code,
                              std::move(done.error())};
}

}  // namespace korvane::pfsense
