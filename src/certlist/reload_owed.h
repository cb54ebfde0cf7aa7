// A reload owed: certificate files were written and the reload command has
// not gone through since (it failed, the run was cut short, or nothing runs
// it: an add). The debt is a small file beside the local store, so the next
// renewal reloads even when it writes nothing. Noting it, the start of a
// reload and its clearing hold one lock beside it, across processes: files
// move into place under the lock right after their note, so a reload that
// starts later sees them, and a reload that goes through clears the debt
// only when nothing was noted after it started, whatever the clock says.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"

namespace korvane::certlist {

inline constexpr const char* kReloadOwedFile = "reload-owed.json";
inline constexpr const char* kReloadOwedLockFile = "reload-owed.json.lock";

// The detail of files left unmoved because their debt could not be noted.
struct OwedNotNoted : platform::ErrorDetail {};

// Runs moves (a pair's files going into place) under the debt's lock, once
// the debt is on disk. The debt is written once for all the writes of a run:
// again only after a reload started or the file changed. When it cannot be
// noted (or the thread's stop has come) the files stay unmoved, and the
// failure carries OwedNotNoted.
Status moveOwingReload(const std::function<Status()>& moves);

struct OwedReload {
  // When the first files were written; none when the file could not be
  // read as ours (it still counts: a reload too many costs less than a
  // certificate never loaded).
  std::optional<platform::TimePoint> since;
};
std::optional<OwedReload> owedReload();

// What a reload command covers, taken just before it starts: the debt as it
// stood then. Writers that come after it note again.
class ReloadStart {
 public:
  // Marks the start for writers and reads the debt, under the lock; when
  // the lock cannot be had the reload clears nothing.
  static ReloadStart now();

 private:
  friend void clearReloadOwed(const ReloadStart& start);
  std::optional<std::string> seen_;  // the debt's state, as clearReloadOwed compares it
};

// After a reload that went through: the debt is cleared unless it changed
// after the reload started (files noted meanwhile stay owed).
void clearReloadOwed(const ReloadStart& start);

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
