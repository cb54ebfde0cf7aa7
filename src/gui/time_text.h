// Times and durations as the GUI writes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/clock.h"

namespace korvane::gui {

// Local "YYYY-MM-DD HH:MM:SS", "HH:MM:SS" and "YYYY-MM-DD".
std::string localDateTime(platform::TimePoint t);
std::string localClock(platform::TimePoint t);
std::string localDate(platform::TimePoint t);
// Unix seconds as localDateTime; 0 gives the empty text.
std::string formatUnixTime(int64_t seconds);
// "0s", "350ms", "1.5s", "2m3.004s", "1h0m0s".
std::string formatElapsed(std::chrono::milliseconds d);

}  // namespace korvane::gui
