/*
 * Hands out a journal's text once its directory, file type, owner and mode have been checked, and
 * judges whether the process that wrote it may still be running. The two halves share no state;
 * checkJournalOwner turns the second answer into an error.
 */
#include "tx/journal_file.h"

#include <fmt/format.h>

#include "platform/access_control.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/security.h"
#include "tx/lock_dir.h"

namespace korvane::tx {
namespace {

using platform::env;

// The write bits of group and others: a mode of 0644 passes, while 0664 leaves 0020 and is
// refused.
constexpr uint32_t kWritableByOthers = 0022;
// /proc start times are exact to a clock tick; the journal's time is taken
// after the process started, so only clock steps could reorder them.
constexpr auto kStartSlack = std::chrono::seconds(1);

}  // namespace

Result<std::string> readJournalFile(const std::string& path, size_t cap) {
  if (auto st = checkOwnDirectory(platform::dirName(path)); !st) {
    // A missing directory is reported bare, so callers can still see it as "not found" and not as
    // a refusal.
    if (platform::isNotFound(st.error())) return fail(st.error());
    return failWrap("journal " + path + " refused", st.error());
  }
  auto read = env().readRegularNoFollow(path, cap);
  if (!read) {
    if (platform::isNotRegularFile(read.error()))
      return failWrap("journal " + path + " refused", read.error());
    return fail(read.error());
  }
  auto& [info, text] = *read;
  auto own = env().currentUserSid();
  if (!own) return fail(own.error());
  if (platform::sidForUid(info.uid) != *own)
    return fail(fmt::format("journal {} refused: it belongs to uid {}, not to this agent", path,
                            info.uid));
  if (info.mode & kWritableByOthers)
    return fail("journal " + path + " refused: it is writable by other accounts");
  return std::move(text);
}

bool journalOwnerAlive(int pid, platform::TimePoint createdAt) {
  auto& procs = platform::processes();
  if (pid == procs.currentPid()) return false;
  if (!platform::processAlive(pid)) return false;
  auto started = procs.startTime(pid);
  if (!started) return true;
  // With a journal of 12:00:00, a process started at 12:00:01 still counts as its writer; one
  // started at 12:00:02 has merely reused the id.
  return *started <= createdAt + kStartSlack;
}

Status checkJournalOwner(int pid, platform::TimePoint createdAt) {
  if (journalOwnerAlive(pid, createdAt))
    return fail(fmt::format(
        "transaction owner PID {} is still alive; stop that Agent before recovery", pid));
  return {};
}

}  // namespace korvane::tx
