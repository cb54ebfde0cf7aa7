// When a record of the certificate list is due for renewal.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/certificate.h"

namespace korvane::certlist {

inline constexpr int64_t kDefaultLeadDays = 10;
inline constexpr int64_t kSecondsPerDay = 86400;

// "before_expiration_day" as a decimal 64-bit integer; anything else
// (letters, empty, out of range) means the default.
int64_t parseLeadDays(std::string_view text);
// The current lead days from the configuration file.
int64_t leadDays();

// now >= ExpireTime - lead days; a placeholder (ExpireTime 0) always is.
bool isDue(const db::Certificate& record, int64_t nowUnix, int64_t leadDays);
// Whole days left, cut toward zero.
int64_t daysLeft(const db::Certificate& record, int64_t nowUnix);

}  // namespace korvane::certlist
