// The backups a binding's deployments left beside its certificate, and the
// operator's rollback to the files from before one of them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nginx/deploy/transaction.h"
#include "nginx/instance/command.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace korvane::nginx {

inline constexpr const char* kNoAuthorizedBinding = "no authorized binding";

struct NginxBackupInfo {
  std::string ID;  // the backup directory's name
  platform::TimePoint CreatedAt{};
  std::string State;
  std::string Domain;
};

nlohmann::ordered_json toJson(const NginxBackupInfo& b);

// Newest first.
Result<std::vector<NginxBackupInfo>> ListNginxBackups(const std::string& domain,
                                                      const std::string& bindingID);

// Puts the binding's certificate, key (and configuration, for a deployment
// that applied a plan) back as they were before the deployment that made
// backupID, refusing when any of them changed since; tests, reloads and
// checks the old certificate. A failed rollback is undone.
Status rollbackNginxWith(const std::string& domain, const std::string& bindingID,
                         const std::string& backupID, const NginxRunner& runner,
                         const NginxVerifier& verifier);
// With the nginx runner and TLS check.
Status RollbackNginx(const std::string& domain, const std::string& bindingID,
                     const std::string& backupID);

}  // namespace korvane::nginx
