/*
 * Reads and changes the stored nginx registry and keeps its scans free of duplicates. Readers get
 * a shared snapshot or a full copy; the load functions take the state files lock, the read
 * functions do not. Every change goes through updateNginxRegistry, which reads, applies a
 * callback, writes the file if its text differs and then keeps the new state for later reads.
 */
#include "nginx/discovery/registry.h"

#include <algorithm>
#include <mutex>

#include "agent/locks.h"
#include "agent/nginx_registry_file.h"
#include "nginx/discovery/instance_identity.h"
#include "nginx/discovery/registry_cache.h"

namespace korvane::nginx {
namespace {

void eraseScansOf(nginxRegistry& r, const std::string& instanceId) {
  // Matched by the site's InstanceID, because the map is keyed by binding id.
  std::erase_if(r.Scans, [&](const auto& e) { return e.second.Site.InstanceID == instanceId; });
}

}  // namespace

Result<RegistrySnapshot> readNginxRegistrySnapshot() {
  auto read = readRegistryState();
  if (!read) return fail(read.error());
  // The records, sharing ownership with the whole kept state.
  return RegistrySnapshot(read->state, &read->state->registry);
}

Result<RegistrySnapshot> loadNginxRegistrySnapshot() {
  std::lock_guard lock(agent::stateFilesLock());
  return readNginxRegistrySnapshot();
}

Result<nginxRegistry> readNginxRegistry() {
  auto r = readNginxRegistrySnapshot();
  if (!r) return fail(r.error());
  // Copies the whole registry, so the caller may alter the result without touching the kept state.
  return **r;
}

Result<nginxRegistry> loadNginxRegistry() {
  std::lock_guard lock(agent::stateFilesLock());
  return readNginxRegistry();
}

// The registry lock is held from the read to the end, so no other holder's change is lost in
// between. The callback runs under it and must not call this function again. If it fails, nothing
// is written or kept.
Status updateNginxRegistry(const std::function<Status(nginxRegistry&)>& change) {
  auto lock = agent::NginxRegistryLock::acquire();
  if (!lock) return fail(lock.error());
  auto read = readRegistryState(/*withText=*/true);
  if (!read) return fail(read.error());
  auto state = takeRegistryState(std::move(read->state));
  if (auto st = change(state->registry); !st) return st;
  auto text = registryText(*state);
  if (!text) return fail(text.error());
  // Unchanged: the file stays as it is.
  if (*text != *read->text) {
    if (auto st = agent::writeNginxRegistryText(*text); !st) {
      // After a failed write the kept state may no longer match the file, so it is dropped.
      forgetRegistryState();
      return st;
    }
  }
  // Kept only once the file holds this text, so readers do not see a change that was not stored.
  keepRegistryState(std::move(state), *text);
  return {};
}

Status saveNginxBinding(const NginxBinding& b) {
  return updateNginxRegistry([&](nginxRegistry& r) -> Status {
    r.Bindings[b.ID] = b;
    // Binding and instance settings go into one update, so the file does not get one without the
    // other.
    r.Instances[b.InstanceID] = b.Settings;
    return {};
  });
}

Status rememberNginxScan(const NginxSettings& s, const std::vector<NginxSite>& sites) {
  return updateNginxRegistry([&](nginxRegistry& r) -> Status {
    const std::string id = nginxInstanceID(s);
    r.Instances[id] = s;
    // Scans under other ids of this installation go first, then its own, so sites that have
    // vanished leave no record behind.
    dropDuplicateScans(r, s);
    eraseScansOf(r, id);
    const platform::TimePoint now = platform::now();
    for (const auto& site : sites) {
      nginxScanRecord rec{site, site.SourceHash, now};
      // Positions and the hash are cleared in the stored site; the hash lives on in the record's
      // own field.
      rec.Site.BlockStart = rec.Site.BlockOpen = rec.Site.BlockEnd = 0;
      rec.Site.SourceHash.clear();
      r.Scans[site.BindingID] = std::move(rec);
    }
    return {};
  });
}

// Only the scans go; the other ids keep their Instances entries. Such an id arises, for example,
// when the same binary and configuration were stored with another Prefix.
void dropDuplicateScans(nginxRegistry& r, const NginxSettings& s) {
  const std::string id = nginxInstanceID(s);
  for (const auto& [other, settings] : r.Instances)
    if (other != id && sameNginxInstall(settings, s)) eraseScansOf(r, other);
}

// Picks one record among those naming the same installation: the one with most bindings, then the
// smallest id. With counts 0, 2 and 2 the second id wins. Unregistered settings come back
// unchanged.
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
  // The caller's address only fills a gap; a registered one wins.
  if (canonical.VerifyAddress.empty()) canonical.VerifyAddress = s.VerifyAddress;
  return canonical;
}

}  // namespace korvane::nginx
