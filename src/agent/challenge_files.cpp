/*
 * Turns a list of challenges into token files on disk and reads back which ones are there.
 * SyncChallenges sorts the valid challenges by the directory or folder of their binding, then
 * brings each nginx directory in line by writing new or changed files and deleting other
 * token-shaped ones; the IIS share goes to that operation set as one map. The list passed in is
 * the full wanted set, so an empty list clears the nginx directories. PublishedChallenges walks
 * the same directories under the same lock, so it doesn't report a sync that is half done.
 */
#include "agent/challenge_files.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "agent/locks.h"
#include "agent/ops/iis.h"
#include "agent/ops/nginx.h"
#include "platform/env.h"
#include "util/files.h"
#include "util/log_budget.h"
#include "util/logger.h"
#include "util/quote.h"

namespace korvane::agent {

namespace {

using platform::env;
using platform::FileType;

// Shared by tokens and binding ids.
constexpr size_t kMaxNameLength = 128;
constexpr size_t kMaxKeyAuthorizationBytes = 512;
// Readable by other accounts, since the web server's workers may run under a different one;
// directories need the execute bits as well to be passed through.
constexpr uint32_t kTokenFileMode = 0644;
constexpr uint32_t kReadableDirMode = 0755;
// acme-challenge, .well-known, acme and the managed directory itself.
constexpr int kChallengeDirParents = 3;

// Compares plain ASCII ranges, so the locale has no say. An empty string passes, which is why the
// callers test the length themselves.
bool onlyOf(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

// The size test comes before the index, so ka[token.size()] stays in range. For the token "abc",
// "abc.x" is the shortest form accepted; "abc." is one byte short, and "abcd.x" has the prefix but
// no dot at index 3.
bool validKeyAuthorization(std::string_view token, std::string_view ka) {
  return ka.size() <= kMaxKeyAuthorizationBytes && ka.size() >= token.size() + 2 &&
         ka.starts_with(token) && ka[token.size()] == '.' && onlyOf(ka, "_.-");
}

// lstat describes the entry itself, so a symbolic link with a token's name is not regular and is
// neither reported nor removed. An entry that cannot be examined counts as not regular too.
bool isRegularFile(const std::string& path) {
  auto info = env().lstat(path);
  return info && info->type == FileType::Regular;
}

// missingOk excuses just the not-found error; a level that cannot be examined for another reason,
// such as denied access, still fails the whole chain.
Status plainDirectories(const std::vector<std::string>& dirs, bool missingOk) {
  for (const auto& d : dirs) {
    auto info = env().lstat(d);
    if (!info) {
      if (missingOk && platform::isNotFound(info.error())) continue;
      return fail(info.error());
    }
    if (info->type != FileType::Directory) return fail(d + " is not a plain directory");
  }
  return {};
}

// The regular files with token-shaped names; an error when dir cannot be listed.
Result<std::vector<std::string>> tokenFilesIn(const std::string& dir) {
  auto names = env().listDir(dir);
  if (!names) return fail(names.error());
  std::vector<std::string> tokens;
  for (auto& name : *names)
    if (tokenShaped(name) && isRegularFile(platform::joinPath(dir, name)))
      tokens.push_back(std::move(name));
  return tokens;
}

void writeTokenFile(const std::string& dir, const std::string& token, const std::string& ka,
                    util::LogBudget& failures) {
  const std::string path = platform::joinPath(dir, token);
  // A file that already holds the right content is left untouched, so repeated syncs with the same
  // challenges cause no writes. A failed read, as for a missing file, falls through to the write.
  auto current = env().readRegularNoFollow(path, kMaxKeyAuthorizationBytes);
  if (current && current->second == ka) return;
  if (auto st = util::replaceAtomicACL(path, ka, kTokenFileMode, util::newFileInherit); !st)
    failures.line(fmt::format("[challenge] write {}: {}", token, st.error().text()));
}

// Works from the listing, not from remembered names, so files left by an earlier process go as
// well. With "a" wanted and "a", "b" and "index.html" present, "b" is removed: the dot keeps
// "index.html" out of the listing.
void removeUnwanted(const std::string& dir, const ChallengeTokens& wanted,
                    util::LogBudget& failures) {
  auto present = tokenFilesIn(dir);
  if (!present) return;
  for (const auto& name : *present) {
    if (wanted.contains(name)) continue;
    if (auto st = env().removeFile(platform::joinPath(dir, name)); !st)
      failures.line(fmt::format("[challenge] remove {}: {}", name, st.error().text()));
  }
}

void syncNginxDir(const std::string& dir, const ChallengeTokens& wanted) {
  // With nothing wanted the directory is not created, but leftovers in an existing one are still
  // removed below.
  if (!wanted.empty()) {
    if (auto st = makeWorldReadableDirs(dir, kChallengeDirParents); !st) {
      util::logLine("[challenge] mkdir {}: {}", dir, st.error().text());
      return;
    }
    util::LogBudget failures("[challenge] token file failures in " + dir);
    for (const auto& [token, ka] : wanted) writeTokenFile(dir, token, ka, failures);
  }
  util::LogBudget failures("[challenge] token file removals failed in " + dir);
  removeUnwanted(dir, wanted, failures);
}

struct WantedTokens {
  FolderChallenges nginx;  // challenge directory -> tokens
  FolderChallenges iis;    // challenge folder -> tokens
};

// An IIS folder wins over an nginx site of the same binding id.
WantedTokens placeChallenges(const std::vector<activation::Challenge>& challenges,
                             const NginxChallengeDirs& nginx,
                             const std::map<std::string, std::string>& iisDirs) {
  WantedTokens wanted;
  util::LogBudget invalid("[challenge] invalid challenges");
  util::LogBudget unplaced("[challenge] challenges for no known site");
  for (const auto& c : challenges) {
    // Must precede the placement, because the token becomes a file name there. The rejected
    // binding id may hold arbitrary characters and is quoted in the log; in the unplaced message
    // below it has passed the check and is printed as it is.
    if (!validChallenge(c.Token, c.KeyAuthorization, c.BindingID)) {
      invalid.line(fmt::format("[challenge] ignoring invalid challenge for binding {}",
                               util::quoteText(c.BindingID)));
      continue;
    }
    if (auto iis = iisDirs.find(c.BindingID); iis != iisDirs.end()) {
      // Two challenges with the same token and folder collapse into one entry, and the later key
      // authorization wins.
      wanted.iis[iis->second][c.Token] = c.KeyAuthorization;
    } else if (auto dir = nginx.forBinding(c.BindingID); !dir.empty()) {
      wanted.nginx[dir][c.Token] = c.KeyAuthorization;
    } else {
      unplaced.line(fmt::format(
          "[challenge] binding {} is not a scanned nginx site or prepared IIS site", c.BindingID));
    }
  }
  return wanted;
}

// Several instance ids of one installation may share a directory; each
// directory is visited once, with the tokens of all of them.
std::set<std::string> distinctDirs(const NginxChallengeDirs& nginx) {
  std::set<std::string> dirs;
  for (const auto& [id, dir] : nginx.byInstance) dirs.insert(dir);
  return dirs;
}

}  // namespace

// The allowed characters exclude path separators and dots, so joining such a name to a directory
// cannot lead out of it. The dot rule also keeps probe files, whose prefix is "brisval-probe.",
// out of the token listing and its removals.
bool tokenShaped(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameLength && onlyOf(name, "_-");
}

bool validBindingId(std::string_view id) {
  return !id.empty() && id.size() <= kMaxNameLength && onlyOf(id, "_.:-");
}

bool validChallenge(std::string_view token, std::string_view keyAuthorization,
                    std::string_view bindingId) {
  return tokenShaped(token) && validKeyAuthorization(token, keyAuthorization) &&
         validBindingId(bindingId);
}

Status makeWorldReadableDirs(const std::string& dir, int levels) {
  std::vector<std::string> chain{dir};
  // Trailing separators are dropped so that the first parent step starts from the directory's own
  // name; the size test leaves a lone root separator in place.
  while (chain.front().size() > 1 && chain.front().back() == platform::kPathSep)
    chain.front().pop_back();
  // With levels = 3, "/m/acme/.well-known/acme-challenge" yields itself, "/m/acme/.well-known",
  // "/m/acme" and "/m". Ancestors above "/m" are neither checked nor given a new mode here.
  for (int i = 0; i < levels; ++i) chain.push_back(platform::dirName(chain.back()));
  // Checked before anything is created, so nothing is made or opened up
  // behind a link.
  if (auto st = plainDirectories(chain, /*missingOk=*/true); !st) return st;
  if (auto st = env().createDirs(dir, kReadableDirMode); !st) return st;
  // Checked again because a level that was missing before may have appeared as something else
  // meanwhile; by now each level has to exist.
  if (auto st = plainDirectories(chain, /*missingOk=*/false); !st) return st;
  // Through a descriptor: a level swapped for a link after the check is refused.
  for (const auto& level : chain)
    if (auto st = env().chmodDirNoFollow(level, kReadableDirMode); !st) return st;
  return {};
}

void SyncChallenges(const std::vector<activation::Challenge>& challenges) {
  std::lock_guard lock(challengeLock());
  // Without the registry no directory is known, so the sync ends with existing files left in place
  // and the IIS side not called.
  auto nginx = nginxOps().nginxChallengeDirsFunc();
  if (!nginx) {
    util::logLine("[challenge] registry: {}", nginx.error().text());
    return;
  }
  auto wanted = placeChallenges(challenges, *nginx, iisOps().iisChallengeDirsFunc());
  // operator[] yields an empty map for a directory without challenges, so it is still visited and
  // its old tokens are removed.
  for (const auto& dir : distinctDirs(*nginx)) syncNginxDir(dir, wanted.nginx[dir]);
  iisOps().syncIISChallengesFunc(wanted.iis);
}

std::vector<std::string> PublishedChallenges() {
  std::lock_guard lock(challengeLock());
  auto nginx = nginxOps().nginxChallengeDirsFunc();
  if (!nginx) return {};
  auto iis = iisOps().iisPublishedChallengesFunc();
  // The set merges a token found in several places into one name and gives the sorted order. An
  // nginx directory that cannot be listed adds nothing and doesn't hide the others.
  std::set<std::string> names(iis.begin(), iis.end());
  for (const auto& dir : distinctDirs(*nginx))
    if (auto tokens = tokenFilesIn(dir)) names.insert(tokens->begin(), tokens->end());
  return {names.begin(), names.end()};
}

}  // namespace korvane::agent
