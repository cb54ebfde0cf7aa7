/*
 * Brings the challenge files in IIS folders in line with the tokens the caller wants and keeps a
 * record of those files in the state's Tokens map. syncIISChallenges makes one pass over each
 * folder inside updateIISState, and what each pass returns becomes that folder's new record.
 * iisPublishedChallenges later reads the record and checks it against the disk, while
 * iisChallengeDirs maps bindings to their prepared folders. On an unsupported system the three
 * entry points return before they touch the state.
 */
#include <algorithm>
#include <set>

#include "agent/challenge_files.h"
#include "iis/os_gate.h"
#include "iis/prepare.h"
#include "iis/reports.h"
#include "iis/state.h"
#include "platform/env.h"
#include "util/files.h"
#include "util/logger.h"

namespace korvane::iis {
namespace {

bool isPlain(const std::string& path) {
  auto plain = plainDirectory(path);
  return plain && *plain;
}

bool regularFile(const std::string& path) {
  auto info = platform::env().lstat(path);
  return info && info->type == platform::FileType::Regular;
}

// The folder and its parent are plain directories and the web.config is ours.
bool checkIISChallengeDir(const std::string& folder) {
  return isPlain(folder) && isPlain(platform::dirName(folder)) &&
         iisWebConfigOwned(platform::joinPath(folder, "web.config"));
}

// The read limit is one byte above the expected size, so a longer file cannot match by its prefix:
// for 87 bytes of content up to 88 are asked for.
bool holds(const std::string& path, const std::string& content) {
  auto read = platform::env().readRegularNoFollow(path, content.size() + 1);
  return read && read->second == content;
}

// Returns the tokens to record: those whose file has the wanted content, and old ones whose
// removal failed, so that the next pass tries them again. If a write fails for a token recorded
// earlier, the token is not kept and the loop below removes its old file.
std::vector<std::string> syncIISChallengeDir(const std::string& folder, const agent::ChallengeTokens& wanted,
                                             const std::vector<std::string>& recorded) {
  std::set<std::string> kept;
  // With nothing wanted the ownership check is skipped, as the pass then only removes files.
  if (!wanted.empty() && !checkIISChallengeDir(folder)) {
    util::logLine("[challenge] IIS folder {} is no longer managed; tokens not written", folder);
  } else {
    for (const auto& [token, keyAuth] : wanted) {
      const std::string path = platform::joinPath(folder, token);
      if (holds(path, keyAuth)) {
        kept.insert(token);
        continue;
      }
      if (auto st = util::replaceAtomicACL(path, keyAuth, 0644, platform::newFileInherit); !st)
        util::logLine("[challenge] write {}: {}", token, st.error().text());
      else
        kept.insert(token);
    }
  }
  // Files are removed only through plain directories, so a folder swapped
  // for a link never leads the removal elsewhere.
  const bool removable = isPlain(folder) && isPlain(platform::dirName(folder));
  for (const auto& token : recorded) {
    // A recorded token becomes part of a path to delete, so its shape is tested before the join.
    if (kept.contains(token) || !agent::tokenShaped(token)) continue;
    const std::string path = platform::joinPath(folder, token);
    if (!removable || !regularFile(path)) continue;
    // A file that has vanished since the check counts as removed.
    if (auto st = platform::env().removeFile(path); !st && !platform::isNotFound(st.error())) {
      util::logLine("[challenge] remove {}: {}", token, st.error().text());
      kept.insert(token);
    }
  }
  return {kept.begin(), kept.end()};
}

}  // namespace

std::map<std::string, std::string> iisChallengeDirs() {
  std::map<std::string, std::string> out;
  if (!iisSupportedOSFunc()) return out;
  auto state = readIISState();
  if (!state || !state->Inventory.Installed) return out;
  auto dirs = [](const std::string& p) { return iisDirExists(p); };
  // The at call relies on iisPreparedActive holding only for a binding with a Prepared entry; it
  // throws for a missing key.
  for (const auto& e : iisEntries(state->Inventory, dirs).entries)
    if (iisPreparedActive(*state, e)) out[e.BindingID] = state->Prepared.at(e.BindingID).Dir;
  return out;
}

void syncIISChallenges(const agent::FolderChallenges& wanted) {
  if (!iisSupportedOSFunc()) return;
  auto st = updateIISState([&](iisState& s) -> Status {
    // The names are collected first because the loop below inserts into and erases from s.Tokens.
    // A folder that is recorded but no longer wanted is visited with no tokens: with t1 recorded
    // in A and t2 wanted in B, t1 is removed, A leaves the record and B gains t2.
    std::set<std::string> folders;
    for (const auto& [folder, _] : s.Tokens) folders.insert(folder);
    for (const auto& [folder, _] : wanted) folders.insert(folder);
    static const agent::ChallengeTokens none;
    static const std::vector<std::string> nothing;
    for (const auto& folder : folders) {
      auto w = wanted.find(folder);
      auto r = s.Tokens.find(folder);
      auto kept = syncIISChallengeDir(folder, w == wanted.end() ? none : w->second,
                                      r == s.Tokens.end() ? nothing : r->second);
      if (kept.empty())
        s.Tokens.erase(folder);
      else
        s.Tokens[folder] = std::move(kept);
    }
    // Failed writes and removals are logged for each token and do not stop the state update.
    return {};
  });
  if (!st) util::logLine("[challenge] IIS state: {}", st.error().text());
}

std::vector<std::string> iisPublishedChallenges() {
  std::vector<std::string> out;
  if (!iisSupportedOSFunc()) return out;
  auto state = readIISState();
  if (!state) return out;
  for (const auto& [folder, tokens] : state->Tokens)
    for (const auto& token : tokens)
      if (regularFile(platform::joinPath(folder, token))) out.push_back(token);
  return out;
}

}  // namespace korvane::iis
