/*
 * Takes the files in a journal back to their state before the change. Every file is checked before
 * the first is written, so an outside edit found by the check stops the restore with nothing
 * touched. After the files are back, nginx tests them, and only if a reload may have happened is
 * it reloaded and its old certificate checked.
 */
#include <ranges>

#include "nginx/deploy/transaction.h"
#include "platform/env.h"
#include "util/files.h"

namespace korvane::nginx {
namespace {

using platform::env;

// A file is in order when it holds either side of the change; a missing file
// only matters when it should exist on both sides.
Status checkUntouched(const nginxFileState& f) {
  auto now = util::readDeployFile(f.Path);
  if (!now) {
    if (platform::isNotFound(now.error()) && !(f.Exists && f.AfterExists)) return {};
    return fail(now.error());
  }
  const std::string digest = util::digestText(now->content);
  // Accepting either side lets a restore run again after one that stopped halfway.
  if (digest == f.AfterHash || (f.Exists && digest == util::digestText(f.Data))) return {};
  return fail(f.Path + " changed outside this transaction; automatic recovery refused");
}

Status putBack(const nginxFileState& f) {
  if (f.Exists) return util::replaceAtomicACL(f.Path, f.Data, f.Mode, util::newFilePrivate);
  auto removed = env().removeFile(f.Path);
  // A file that is already gone counts as removed.
  if (!removed && !platform::isNotFound(removed.error())) return removed;
  (void)env().syncDir(platform::dirName(f.Path));
  return {};
}

}  // namespace

Status restoreJournal(const nginxJournal& j, bool reloaded, const NginxRunner& runner,
                      const NginxVerifier& verifier) {
  for (const auto& f : j.Files)
    if (auto st = checkUntouched(f); !st) return st;
  for (const auto& f : std::views::reverse(j.Files))
    if (auto st = putBack(f); !st) return st;
  if (auto st = runner(j.Settings, "test"); !st) return st;
  if (!reloaded) return {};
  if (auto st = runner(j.Settings, "reload"); !st) return st;
  // With no earlier fingerprint recorded there is nothing to compare with.
  if (j.OldFingerprint.empty()) return {};
  return verifier(j.Settings, j.Domain, j.OldFingerprint);
}

}  // namespace korvane::nginx
