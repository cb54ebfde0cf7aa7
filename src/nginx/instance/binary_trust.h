// Whether an nginx executable is safe to run: neither it nor any directory
// above it may be replaceable by an account outside the administrators (a
// sticky directory's others may add entries, not swap a trusted one).
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/hook.h"
#include "platform/process.h"

namespace korvane::nginx {

// Rights that let an account replace what they guard, tested against every
// allow entry: on the executable generic write and all, write owner, write
// DAC, delete, write and append data; on a directory the same with add file
// and delete child instead of the data rights (adding subdirectories is no
// danger).
inline constexpr uint32_t kExecutableWriteMask = 0x500D0006;
inline constexpr uint32_t kDirectoryWriteMask = 0x500D0042;

// The executable (links resolved) and each directory up to the root.
Status checkNginxBinaryTrust(const std::string& path);
// One object: a trusted owner and no dangerous grant to a broad group.
Status checkWindowsObject(const std::string& path, uint32_t mask);

// The check the locator and every nginx command use.
extern platform::Hook<Status(const std::string& path)> checkNginxBinaryTrustFunc;

// An executable named name in an absolute directory of PATH, as a lookup on
// the search path finds it; relative entries are never used. "" for none.
std::string findOnSearchPath(const std::string& name);

// The binary (links resolved) opened once without following a final link,
// its folders checked and the file itself checked through the descriptor:
// run through it (RunOptions::programFile), it is what was checked. A
// script's interpreter (and its own, when it is a script too) is checked
// as the program is, and the script runs by its checked path.
Result<platform::ProgramFile> openTrustedNginx(const std::string& path);

}  // namespace korvane::nginx
