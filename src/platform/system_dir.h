// The Windows system directory ("<SystemRoot>\System32"), where the system's
// own programs live. They are started by full path from there, never looked
// up through the search path, which another account may have changed.
#pragma once

#include <string>

#include "platform/error.h"

namespace korvane::platform {

// "System32" under the directory that "SystemRoot" names; an error when the
// variable is unset or not an absolute path.
Result<std::string> systemDirectory();

}  // namespace korvane::platform
