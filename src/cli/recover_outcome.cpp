#include "cli/recover_outcome.h"

#include <string>

#include "tx/file_tx.h"
#include "tx/journal.h"
#include "util/output.h"

namespace korvane::cli {

Result<Recovery> settleRecovery(const Result<agent::Recovered>& recovered) {
  if (recovered && *recovered == agent::Recovered::Finished) return Recovery::Recovered;
  if (recovered) {
    util::printOut("没有需要恢复的中断事务：未改动任何文件，也未做任何核验。\n");
    return Recovery::NothingToRecover;
  }
  const auto* lock = recovered.error().find<tx::LockWithoutJournal>();
  if (!lock) return fail(recovered.error());
  auto removed = tx::removeLockWithoutJournal(lock->dir);
  if (!removed) return fail(removed.error());
  std::string text = "事务在日志持久化之前中断，尚未改动证书或配置文件；已删除它留下的锁：\n";
  for (const auto& path : *removed) text += "  " + path + "\n";
  util::printOut(text);
  return Recovery::LockRemoved;
}

}  // namespace korvane::cli
