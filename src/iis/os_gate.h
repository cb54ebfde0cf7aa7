// All IIS work needs IIS 8 (Windows 6.2) or later; every IIS operation asks
// this gate first. It also says which PKCS#12 protection the system imports.
#pragma once

#include "platform/hook.h"
#include "platform/system.h"

namespace korvane::iis {

inline constexpr const char* kIISUnsupportedOS =
    "IIS 自动部署需要 Windows Server 2012 / Windows 8 及以上（IIS 8+）";

// Windows imports PKCS#12 files protected with AES-256 (PBES2) from build
// 16299 on (Windows 10 1709; Windows Server 2019 and later); older systems
// refuse them as if the password were wrong.
inline constexpr unsigned kAesPFXBuild = 16299;

// Windows 6.2 or later; false when the version cannot be read.
bool iisSupportedOS();
extern platform::Hook<bool()> iisSupportedOSFunc;

bool importsAesPFX(const platform::WindowsVersion& v);
// Of this system; false when the version cannot be read.
bool iisImportsAesPFX();
extern platform::Hook<bool()> iisImportsAesPFXFunc;

}  // namespace korvane::iis
