// The managed flavour of the file-change transaction (file_tx.h): any list
// of files (certificate versions, snippets, configuration files), with its
// journals in the managed directory's "backups".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nginx/instance/command.h"
#include "nginx/instance/settings.h"
#include "platform/access_control.h"
#include "platform/error.h"

namespace korvane::nginx {

inline constexpr size_t kManagedBackupsKept = 10;

struct fileChange {
  std::string Path;  // absolute
  std::string Data;
  uint32_t Mode = 0;       // 0: the existing file's mode, or 0644 for a new file
  std::string ExpectHash;  // when set the file must exist with this digestText
  bool MustBeNew = false;
  int ACL = platform::newFilePrivate;  // for a file that does not exist yet
};

// Every failure is an NginxDeployError. An empty fingerprint means that the
// change installs no certificate and gets no TLS check.
Status runManagedTx(const NginxRunner& runner, const NginxVerifier& verifier,
                    const NginxSettings& settings, const std::string& domain,
                    const std::string& backupsDir, const std::vector<fileChange>& changes,
                    const std::string& fingerprint, const std::string& oldFingerprint);

// Removes each finished backup that at least `keep` other finished backups
// in the directory are strictly newer than.
void pruneManagedBackups(const std::string& backupsDir, size_t keep);

}  // namespace korvane::nginx
