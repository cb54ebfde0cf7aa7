#include "nginx/discovery/registry.h"

#include <algorithm>
#include <mutex>

#include "agent/locks.h"
#include "agent/nginx_registry_file.h"
#include "nginx/discovery/instance_identity.h"

namespace korvane::nginx {
namespace {

void eraseScansOf(nginxRegistry& r, const std::string& instanceId) {
  std::erase_if(r.Scans, [&](const auto& e) { return e.second.Site.InstanceID == instanceId; });
}

}  // namespace

Result<nginxRegistry> readNginxRegistry() {
  auto raw = agent::readNginxRegistryFile();
  if (!raw) return fail(raw.error());
  auto r = decodeNginxRegistry(*raw);
  if (!r) return failWrap("decode " + agent::nginxRegistryPath(), r.error());
  return r;
}

Result<nginxRegistry> loadNginxRegistry() {
  std::lock_guard lock(agent::stateFilesLock());
  return readNginxRegistry();
}

Status updateNginxRegistry(const std::function<Status(nginxRegistry&)>& change) {
  auto lock = agent::NginxRegistryLock::acquire();
  if (!lock) return fail(lock.error());
  auto raw = agent::readNginxRegistryFile();
  if (!raw) return fail(raw.error());
  auto r = decodeNginxRegistry(*raw);
  if (!r) return failWrap("decode " + agent::nginxRegistryPath(), r.error());
  const nlohmann::ordered_json known = toJson(*r);
  if (auto st = change(*r); !st) return st;
  return agent::writeNginxRegistryFile(agent::keepUnknownFields(*raw, known, toJson(*r)));
}

Status saveNginxBinding(const NginxBinding& b) {
  return updateNginxRegistry([&](nginxRegistry& r) -> Status {
    r.Bindings[b.ID] = b;
    r.Instances[b.InstanceID] = b.Settings;
    return {};
  });
}

Status rememberNginxScan(const NginxSettings& s, const std::vector<NginxSite>& sites) {
  return updateNginxRegistry([&](nginxRegistry& r) -> Status {
    const std::string id = nginxInstanceID(s);
    r.Instances[id] = s;
    dropDuplicateScans(r, s);
    eraseScansOf(r, id);
    const platform::TimePoint now = platform::now();
    for (const auto& site : sites) {
      nginxScanRecord rec{site, site.SourceHash, now};
      rec.Site.BlockStart = rec.Site.BlockOpen = rec.Site.BlockEnd = 0;
      rec.Site.SourceHash.clear();
      r.Scans[site.BindingID] = std::move(rec);
    }
    return {};
  });
}

void dropDuplicateScans(nginxRegistry& r, const NginxSettings& s) {
  const std::string id = nginxInstanceID(s);
  for (const auto& [other, settings] : r.Instances)
    if (other != id && sameNginxInstall(settings, s)) eraseScansOf(r, other);
}

NginxSettings canonicalNginxSettings(const nginxRegistry& r, const NginxSettings& s) {
  std::map<std::string, size_t> bindings;
  for (const auto& [id, b] : r.Bindings) ++bindings[b.InstanceID];
  std::vector<std::string> same;
  for (const auto& [id, settings] : r.Instances)
    if (sameNginxInstall(settings, s)) same.push_back(id);
  if (same.empty()) return s;
  // Ids arrive sorted, so a stable sort by count keeps the smallest id first.
  std::ranges::stable_sort(same, [&](const std::string& a, const std::string& b) {
    return bindings[a] > bindings[b];
  });
  NginxSettings canonical = r.Instances.at(same.front());
  if (canonical.VerifyAddress.empty()) canonical.VerifyAddress = s.VerifyAddress;
  return canonical;
}

}  // namespace korvane::nginx
