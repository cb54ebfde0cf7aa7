// A reload owed: certificate files were written and the reload command has
// not gone through since (it failed, the run was cut short, or nothing runs
// it: an add). The debt is a small file beside the local store, so the next
// renewal reloads even when it writes nothing; only a reload that goes
// through, started after the latest files were noted, clears it.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/clock.h"
#include "platform/error.h"

namespace korvane::certlist {

inline constexpr const char* kReloadOwedFile = "reload-owed.json";

// Records the debt before files are written, with the time of this write as
// its "last"; one recorded already keeps its "since".
Status noteReloadOwed();

struct OwedReload {
  // When the first files were written; none when the file could not be
  // read as ours (it still counts: a reload too many costs less than a
  // certificate never loaded).
  std::optional<platform::TimePoint> since;
};
std::optional<OwedReload> owedReload();

// After a reload that went through, started at reloadStart: a debt noted
// later is kept for the next reload.
void clearReloadOwed(platform::TimePoint reloadStart);

// A renewal's scope: a renewal that ran no reload command pays a reload
// owed from before at its end, after a line that says why.
class OwedReloadScope {
 public:
  OwedReloadScope();
  OwedReloadScope(const OwedReloadScope&) = delete;
  OwedReloadScope& operator=(const OwedReloadScope&) = delete;
  // The renewal's status, with the owed reload's failure joined to it.
  Status settle(Status renewal);
  // Whether settle ran the reload command for the debt.
  bool paid() const { return paid_; }

 private:
  uint64_t runsBefore_;
  bool paid_ = false;
};

}  // namespace korvane::certlist
