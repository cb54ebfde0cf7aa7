// Account database look-ups that are safe to run from several threads.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/error.h"

namespace korvane::platform {

struct PasswdEntry {
  gid_t gid = 0;     // primary group
  std::string home;  // may be empty
  std::string name;
};

// The entry of uid; ENOENT when the account database has none.
Result<PasswdEntry> passwdEntry(uid_t uid);

// The name of group gid; ENOENT when the group database has none.
Result<std::string> groupName(gid_t gid);

}  // namespace korvane::platform
