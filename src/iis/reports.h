// What the heartbeat learns of IIS: the discovery refresh that renews the
// stored inventory, the one IIS service report, the domain entries of the
// site entries that are not registered service bindings, and the look-up of
// a site entry by binding id.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "activation/records.h"
#include "iis/site_entries.h"
#include "iis/state.h"

namespace korvane::iis {

inline constexpr const char* kWebConfigMarker = "<!-- managed-by: brisval acme-challenge -->";
inline constexpr const char* kNoHostNames = "IIS 绑定没有主机名，无法自动申请证书：";

// Runs the inventory and stores it; a failure keeps the last inventory and
// records the error, a run the thread's stop ended changes nothing. Nothing
// on an unsupported system.
void RunIISAutoDiscovery();

std::vector<activation::ServiceReport> iisServices();
std::vector<activation::DomainEntry> collectIISEntries();

struct currentEntry {
  iisSiteEntry entry;
  iisState state;
};
std::optional<currentEntry> currentIISEntry(const std::string& bindingId);
bool isIISBinding(const std::string& id);

// The state records a preparation of the entry's binding id for its current
// challenge folder, and that folder's web.config still carries our marker.
bool iisPreparedActive(const iisState& state, const iisSiteEntry& entry);
// A regular file (no link followed) whose first 512 bytes hold the marker.
bool iisWebConfigOwned(const std::string& path);
// "<physical path>/.well-known/acme-challenge"
std::string iisChallengeDir(const std::string& physicalPath);

}  // namespace korvane::iis
