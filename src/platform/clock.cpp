#include "platform/clock.h"

namespace korvane::platform {

Hook<TimePoint()> clockNow([] { return std::chrono::system_clock::now(); });

}  // namespace korvane::platform
