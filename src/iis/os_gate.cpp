#include "iis/os_gate.h"

#include "platform/system.h"

namespace korvane::iis {

bool iisSupportedOS() {
  const auto v = platform::windowsVersion();
  return v.major > 6 || (v.major == 6 && v.minor >= 2);
}

platform::Hook<bool()> iisSupportedOSFunc{iisSupportedOS};

}  // namespace korvane::iis
