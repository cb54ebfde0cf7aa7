// The file-security model on POSIX: a DACL derived from owner, mode bits and
// the access list (named users and groups count with what the mask leaves
// them), and a DACL applied back onto owner, group and mode bits.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/security.h"

namespace korvane::platform {

Result<SecurityInfo> readPosixSecurity(const std::string& path);
// The same of a file already open, read through its descriptor.
Result<SecurityInfo> readPosixSecurityOf(int fd, const std::string& path);
Status applyPosixDacl(const std::string& path, const Dacl& dacl);
// Owner and (when given) group; a link is refused.
Status applyPosixOwner(const std::string& path, const std::string& ownerSid,
                       const std::string& groupSid);

}  // namespace korvane::platform
