// Whether a file is one that only the administrators and the agent's own
// account can change: the rule for files whose content decides where the
// agent writes (imported nginx configurations), for the file behind a link
// the agent writes through and for the folders of the window's library.
#pragma once

#include <string>

#include "platform/error.h"

namespace korvane::util {

// Links resolved, the file and every folder above it up to the root must be
// owned by an administrator (root) or the agent's own account and grant no
// other account (a group or everyone) the right to change them. The result
// is the resolved path.
Result<std::string> trustedRealPath(const std::string& path);

// The same rule for a folder and every folder above it (the folders of a
// file that is checked through its open descriptor). The result is the
// resolved folder.
Result<std::string> trustedRealFolder(const std::string& dir);

}  // namespace korvane::util
