/*
 * Compares the Windows version with the minimum for IIS work and for AES-protected PKCS#12
 * imports, and offers both answers through hooks.
 */
#include "iis/os_gate.h"

namespace korvane::iis {

bool iisSupportedOS() {
  const auto v = platform::windowsVersion();
  // 6.1 fails; 6.2 and 10.0 pass.
  return v.major > 6 || (v.major == 6 && v.minor >= 2);
}

platform::Hook<bool()> iisSupportedOSFunc{iisSupportedOS};

bool importsAesPFX(const platform::WindowsVersion& v) {
  return v.major > 10 || (v.major == 10 && v.build >= kAesPFXBuild);
}

bool iisImportsAesPFX() { return importsAesPFX(platform::windowsVersion()); }

platform::Hook<bool()> iisImportsAesPFXFunc{iisImportsAesPFX};

}  // namespace korvane::iis
