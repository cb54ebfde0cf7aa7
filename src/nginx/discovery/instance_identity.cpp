/*
 * Derives stable ids by hashing joined parts and cutting the hex digest, and decides when two
 * settings mean one installation. Ids use the text as given, while the comparison and the scan
 * locks use cleaned paths, so one installation can have several ids but only one lock.
 */
#include "nginx/discovery/instance_identity.h"

#include <map>
#include <memory>

#include "nginx/discovery/scan_support.h"
#include "util/files.h"
#include "util/strings.h"

namespace korvane::nginx {
namespace {

// Separates the parts of an identity, which no path or name holds.
constexpr std::string_view kZero{"\0", 1};

// Uses the same two cleaned fields as sameNginxInstall; the two must stay in step, or equal
// installations would get separate locks.
std::string installKey(const NginxSettings& s) {
  return cleanPath(s.Binary) + '\0' + cleanPath(s.Config);
}

}  // namespace

std::string nginxInstanceID(const NginxSettings& s) {
  return util::digestText(util::joined({s.Binary, s.Config, s.Prefix}, kZero)).substr(0, 24);
}

std::string nginxBlockID(std::string_view instanceId, std::string_view path, int block) {
  const std::string n = std::to_string(block);
  return util::digestText(util::joined({instanceId, path, n}, "|")).substr(0, 32);
}

// The name takes part, so a block with two server names gives two ids.
std::string nginxSiteBindingID(std::string_view instanceId, std::string_view path, int block,
                               std::string_view name) {
  const std::string n = std::to_string(block);
  return util::digestText(util::joined({instanceId, path, n, name}, kZero)).substr(0, 32);
}

bool sameNginxInstall(const NginxSettings& a, const NginxSettings& b) {
  return cleanPath(a.Binary) == cleanPath(b.Binary) && cleanPath(a.Config) == cleanPath(b.Config);
}

std::mutex& instanceScanLock(const NginxSettings& s) {
  static std::mutex tableMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  // Guards only the table lookup. Entries are never erased, so the returned reference stays valid,
  // and locking it is left to the caller.
  std::lock_guard lock(tableMu);
  auto& slot = table[installKey(s)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace korvane::nginx
