/*
 * Works out from a record's expiry time and a lead in days whether it is due for renewal. The lead
 * is read from the configuration on each leadDays call, and the caller hands it to isDue.
 */
#include "certlist/due.h"

#include <charconv>
#include <limits>

#include "config/store.h"

namespace korvane::certlist {

int64_t parseLeadDays(std::string_view text) {
  // A leading "+" is a sign too.
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  int64_t v = 0;
  const char* last = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), last, v);
  // The whole text must be a number: "7d" stops at the "d" and gives 10.
  if (text.empty() || ec != std::errc() || p != last) return kDefaultLeadDays;
  return v;
}

int64_t leadDays() {
  auto text = config::GetConfig("", "before_expiration_day");
  return text ? parseLeadDays(*text) : kDefaultLeadDays;
}

bool isDue(const db::Certificate& record, int64_t nowUnix, int64_t lead) {
  if (record.ExpireTime == 0) return true;
  // Saturating, so an absurd lead time cannot wrap around.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t leadSeconds;
  if (__builtin_mul_overflow(lead, kSecondsPerDay, &leadSeconds))
    leadSeconds = lead > 0 ? kMax : kMin;
  // A lead of 10 days puts the threshold 864000 seconds before expiry; the record is due from that
  // very second on.
  int64_t threshold;
  if (__builtin_sub_overflow(record.ExpireTime, leadSeconds, &threshold))
    threshold = leadSeconds > 0 ? kMin : kMax;
  return nowUnix >= threshold;
}

int64_t daysLeft(const db::Certificate& record, int64_t nowUnix) {
  return (record.ExpireTime - nowUnix) / kSecondsPerDay;
}

}  // namespace korvane::certlist
