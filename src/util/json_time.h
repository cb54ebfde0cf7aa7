// Times in state files: RFC 3339 text in UTC with the fraction of a second
// trimmed of trailing zeros. The zero time point stands for "never" and is
// written as the year 1 that other readers of these files take for it.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"

namespace korvane::util {

std::string formatTimeJSON(platform::TimePoint t);
// Accepts "Z" or a numeric offset; fails on anything else or on a time the
// clock cannot represent.
Result<platform::TimePoint> parseTimeJSON(std::string_view text);

}  // namespace korvane::util
