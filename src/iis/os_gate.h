// All IIS work needs IIS 8 (Windows 6.2) or later; every IIS operation asks
// this gate first.
#pragma once

#include "platform/hook.h"

namespace korvane::iis {

inline constexpr const char* kIISUnsupportedOS =
    "IIS 自动部署需要 Windows Server 2012 / Windows 8 及以上（IIS 8+）";

// Windows 6.2 or later; false when the version cannot be read.
bool iisSupportedOS();
extern platform::Hook<bool()> iisSupportedOSFunc;

}  // namespace korvane::iis
