// Whether a file is one that only the administrators and the agent's own
// account can change: the rule for files whose content decides where the
// agent writes (imported nginx configurations), for the file behind a link
// the agent writes through and for the folders of the window's library.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace korvane::util {

// Links resolved, the file and every folder above it up to the root must be
// owned by an administrator (root) or the agent's own account and grant no
// other account (a user, a group or everyone) the right to change them. A
// sticky folder may let others add entries when the entry below it on the
// chain is root's or ours: nobody else may remove or rename that one. The
// result is the resolved path.
Result<std::string> trustedRealPath(const std::string& path);

// The same rule for a folder and every folder above it (the folders of a
// file that is checked through its open descriptor). The folder itself has
// nothing below it on the chain, so others may not write it even when it is
// sticky. The result is the resolved folder.
Result<std::string> trustedRealFolder(const std::string& dir);

// That an access entry's SID may write, in words an operator acts on
// ("允许所有用户写入", "允许组 www-data 的成员写入", "允许用户 atk 写入").
std::string mayWriteInWords(const std::string& sid);

// The rights on a folder that its sticky bit takes from others over an entry
// they do not own (adding entries; removing or renaming that one): those of
// a sticky folder, none of another.
uint32_t stickyTamedRights(const std::string& dir);

}  // namespace korvane::util
