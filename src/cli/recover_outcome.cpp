/*
 * Turns a recovery's result into the text the operator reads and the status the command ends with.
 * A success is worded by its kind. A failure that carries a lock without journal is settled here
 * by removing that lock, which makes the command succeed; other failures pass through unprinted
 * for the caller to report.
 */
#include "cli/recover_outcome.h"

#include <string>
#include <vector>

#include "cli/root.h"
#include "tx/file_tx.h"
#include "tx/journal.h"
#include "util/output.h"

namespace korvane::cli {
namespace {

// Takes the heading by value and uses it as the buffer: each path is appended on its own line,
// indented by two spaces, and all is printed in one call.
void printRemoved(std::string text, const std::vector<std::string>& paths) {
  for (const auto& path : paths) text += "  " + path + "\n";
  util::printOut(text);
}

constexpr const char* kUnjournalledLock =
    "事务在日志持久化之前中断，尚未改动证书或配置文件；已删除它留下的锁：\n";

}  // namespace

Status settleRecovery(const Result<agent::Recovered>& recovered, FinishedText finished) {
  using Kind = agent::Recovered::Kind;
  if (recovered) {
    switch (recovered->kind) {
      case Kind::Finished:
        util::printOut(finished(*recovered));
        break;
      case Kind::Nothing:
        util::printOut("没有需要恢复的中断事务：未改动任何文件，也未做任何核验。\n");
        break;
      case Kind::LockRemoved:
        printRemoved(kUnjournalledLock, {recovered->lock});
        break;
      case Kind::StaleLockRemoved:
        printRemoved("事务此前已恢复完成，只余下它的锁；未改动其他文件，也未做任何核验；已删除该锁：\n",
                     {recovered->lock});
        break;
    }
    return {};
  }
  // The typed detail inside the error, not its text, decides whether there is a lock to remove; it
  // also names the directory.
  const auto* lock = recovered.error().find<tx::LockWithoutJournal>();
  if (!lock) return fail(recovered.error());
  auto removed = tx::removeLockWithoutJournal(lock->dir);
  // Said once, as the command's answer: the lock stays, for now.
  if (!removed) {
    util::printOut(removed.error().text() + "\n");
    // Still a failure, but marked as printed, so reportError in the root passes it on in silence.
    return fail(alreadyReported(std::move(removed.error())));
  }
  printRemoved(kUnjournalledLock, *removed);
  return {};
}

}  // namespace korvane::cli
