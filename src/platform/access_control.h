// Access lists the agent gives to what it writes, and the process facts that
// journals and the nginx code rely on. Stateless: each call asks the platform
// afresh.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace korvane::platform {

// Which access list a file gets when the atomic writer creates it (an
// existing target always passes its own list on). Other values act as
// newFilePrivate.
enum NewFileACL : int {
  newFilePrivate = 0,        // SYSTEM, Administrators and the agent, protected
  newFileInherit = 1,        // whatever the directory hands down
  newFileNginxReadable = 2,  // private plus read for the nginx worker accounts
};

// The private protected DACL text for the given own SID and readers:
// "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;<own>)(A;OICI;FR;;;<r>)...".
std::string privateDaclText(const std::string& ownSid, const std::vector<std::string>& readers);

Status restrictWithReaders(const std::string& path, const std::vector<std::string>& readers);
Status restrictPrivateDirectory(const std::string& path);
Status preserveFileOwner(const std::string& target, const std::string& staged, int rule);
Status secureManagedDir(const std::string& dir);
// A new ".ssl-backup-<digits>" directory in parent, mode 0700 and private.
Result<std::string> privateBackupDirectory(const std::string& parent);

// Doubt counts as running, so a journal of a process that may still run is
// left alone.
bool processAlive(int pid);
std::vector<std::string> runningNginxExecutables();
std::string processImagePath(int pid);
std::vector<std::string> nginxProcessOwnerSIDs();
std::string processOwnerSID(int pid);

}  // namespace korvane::platform
