// The heartbeat's description of the operating system.
#pragma once

#include <cstddef>
#include <string>

#include "platform/hook.h"

namespace korvane::activation {

// The operating system's name and build, before trimming and cutting.
extern platform::Hook<std::string()> operatingSystemText;

// A text cut to at most max bytes without splitting a UTF-8 character.
std::string cutUtf8(std::string text, size_t max);

}  // namespace korvane::activation
