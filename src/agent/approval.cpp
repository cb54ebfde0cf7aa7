/*
 * Keeps the approval mode in the configuration store and brings the nginx registry in line with
 * it. Doubt falls on the side of "local": an unknown mode reads as it, and an unreadable registry
 * counts as having bindings. Paths that store "local" do so before purging the automatic bindings,
 * so a failed purge still leaves "local" in force.
 */
#include "agent/approval.h"

#include <mutex>

#include "agent/locks.h"
#include "agent/nginx_registry_file.h"
#include "config/store.h"
#include "util/logger.h"

namespace korvane::agent {
namespace {

constexpr std::string_view kModeKey = "approval_mode";

bool isValidMode(std::string_view mode) {
  return mode == kApprovalAuto || mode == kApprovalLocal;
}

Result<std::string> storedMode() { return config::GetConfig("", kModeKey); }

}  // namespace

std::string ApprovalMode() {
  auto mode = storedMode();
  return std::string(mode && *mode == kApprovalAuto ? kApprovalAuto : kApprovalLocal);
}

Status SetApprovalMode(std::string_view mode) {
  if (!isValidMode(mode)) return fail("approval_mode must be auto or local");
  if (auto st = config::SetConfig("", kModeKey, mode); !st) return st;
  // The earlier mode is not compared, so repeating the call retries a purge that failed.
  if (mode == kApprovalLocal) return purgeAutoBindings();
  return {};
}

Status InitApprovalModeForActivation(bool pairedBefore) {
  auto mode = storedMode();
  // A failed read is not taken for a missing mode, so a choice already stored is not overwritten.
  if (!mode) return fail(mode.error());
  if (isValidMode(*mode)) return {};
  if (pairedBefore || registryHasBindings()) return SetApprovalMode(kApprovalLocal);
  return SetApprovalMode(kApprovalAuto);
}

void MigrateApprovalMode() {
  auto mode = storedMode();
  if (!mode || isValidMode(*mode)) return;
  // Two steps, so the log says which one failed: a mode that is stored
  // already holds whatever the purge does.
  if (auto st = config::SetConfig("", kModeKey, kApprovalLocal); !st) {
    util::logLine("[approval] cannot persist approval_mode=local: {}", st.error().text());
    return;
  }
  if (auto st = purgeAutoBindings(); !st)
    util::logLine("[approval] approval_mode=local stored; automatically approved nginx bindings "
                  "not removed: {}",
                  st.error().text());
}

Status purgeAutoBindings() {
  // The lock is held over read, change and write, so no other holder's update can fall in between
  // and be lost.
  auto lock = NginxRegistryLock::acquire();
  if (!lock) return fail(lock.error());
  auto registry = readNginxRegistryFile();
  if (!registry) return fail(registry.error());
  // With nothing removed the file is left unwritten.
  if (removeAutoBindings(*registry) == 0) return {};
  return writeNginxRegistryFile(*registry);
}

bool registryHasBindings() {
  std::lock_guard lock(stateFilesLock());
  auto registry = readNginxRegistryFile();
  return !registry || registryBindingCount(*registry) > 0;
}

}  // namespace korvane::agent
