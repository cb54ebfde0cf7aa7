// The file-security model on POSIX: a DACL derived from owner, group and
// mode bits, and a DACL applied back onto them.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/security.h"

namespace korvane::platform {

Result<SecurityInfo> readPosixSecurity(const std::string& path);
Status applyPosixDacl(const std::string& path, const Dacl& dacl);
// Owner and (when given) group; a link is refused.
Status applyPosixOwner(const std::string& path, const std::string& ownerSid,
                       const std::string& groupSid);

}  // namespace korvane::platform
