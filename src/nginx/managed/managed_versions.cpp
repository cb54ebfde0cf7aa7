/*
 * Keeps the numbered certificate directories ("v1", "v2", ...) under a certificate folder and
 * reads back the certificate that a snippet points to. Nothing is cached: each call lists the
 * directory again, so the file system is the only record of which versions exist. A version counts
 * as complete once both its chain and its key are there, and pruning counts only complete
 * versions, while numbering looks at every version directory.
 */
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "tx/lock_dir.h"
#include "nginx/managed/managed_dirs.h"
#include "nginx/discovery/scan_support.h"
#include "platform/env.h"
#include "util/files.h"
#include "util/x509.h"

namespace korvane::nginx {
namespace {

using platform::env;

constexpr uint32_t kCertDirMode = 0700;

// "v" and 1 to 9 decimal digits.
std::optional<int> versionOf(std::string_view name) {
  // Ten characters at most leave nine digits, so the largest value is 999999999 and the conversion
  // below cannot overflow an int.
  if (name.size() < 2 || name.size() > 10 || name.front() != 'v') return std::nullopt;
  name.remove_prefix(1);
  if (name.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int n = 0;
  std::from_chars(name.data(), name.data() + name.size(), n);
  return n;
}

std::string versionPath(const std::string& certDir, int version) {
  return platform::joinPath(certDir, "v" + std::to_string(version));
}

bool isRegularFile(const std::string& path) {
  auto info = env().lstat(path);
  return info && info->type == platform::FileType::Regular;
}

}  // namespace

std::vector<int> versionDirs(const std::string& certDir) {
  std::vector<int> out;
  auto names = env().listDir(certDir);
  if (!names) return out;
  for (const auto& name : *names)
    if (auto v = versionOf(name)) out.push_back(*v);
  // "v1" and "v01" both parse to 1, so equal numbers must be merged; unique only finds neighbours,
  // hence the sort first. Callers also rely on the ascending order.
  std::ranges::sort(out);
  auto [first, last] = std::ranges::unique(out);
  out.erase(first, last);
  return out;
}

// The path is rebuilt from the number, so a directory named "v01" is looked up as "v1". The lstat
// check means that a symbolic link in place of either file makes the version incomplete.
bool versionComplete(const std::string& certDir, int version) {
  const std::string dir = versionPath(certDir, version);
  return isRegularFile(platform::joinPath(dir, kManagedChainFile)) &&
         isRegularFile(platform::joinPath(dir, kManagedKeyFile));
}

std::vector<int> certVersions(const std::string& certDir) {
  std::vector<int> out;
  for (int v : versionDirs(certDir))
    if (versionComplete(certDir, v)) out.push_back(v);
  return out;
}

Result<int> nextCertVersion(const std::string& certDir) {
  if (auto st = env().createDirs(certDir, kCertDirMode); !st) return fail(st.error());
  auto versions = versionDirs(certDir);
  // Incomplete directories count as well: with v1 and v2 complete and v3 half written the result
  // is 4, so leftovers are not written into.
  return versions.empty() ? 1 : versions.back() + 1;
}

void pruneCertVersions(const std::string& certDir, size_t keep) {
  auto complete = certVersions(certDir);
  const size_t kept = std::min(keep, complete.size());
  std::vector<std::string> keepNames;
  // The min above keeps this subtraction from wrapping when fewer versions exist than are to be
  // kept. With complete versions 1, 2 and 4 and keep 2, the names v2 and v4 stay, while v1 and an
  // incomplete v3 are removed.
  for (size_t i = complete.size() - kept; i < complete.size(); ++i)
    keepNames.push_back("v" + std::to_string(complete[i]));
  auto names = env().listDir(certDir);
  if (!names) return;
  for (const auto& name : *names) {
    if (!versionOf(name) || std::ranges::find(keepNames, name) != keepNames.end()) continue;
    (void)tx::removeFlatDirectory(platform::joinPath(certDir, name));
  }
}

std::pair<std::string, std::string> snippetCertificate(const std::string& snippetPath) {
  const std::string certPath = nativeSeparators(managedSnippetCertPath(snippetPath));
  if (certPath.empty()) return {};
  auto cert = util::readDeployFile(certPath);
  if (!cert) return {};
  // An unreadable key still returns the certificate, with an empty second string; an unreadable
  // certificate returns two empty strings.
  auto key = util::readDeployFile(platform::joinPath(platform::dirName(certPath), kManagedKeyFile));
  return {std::move(cert->content), key ? std::move(key->content) : std::string()};
}

std::string leafFingerprint(const std::string& pem) {
  auto blocks = util::pemBlocks(pem);
  if (blocks.empty()) return {};
  const std::string& der = blocks.front().der;
  // d2i_X509 advances the pointer it is given, so it gets this separate one. The parse only proves
  // that the first PEM block is a certificate; the fingerprint is taken from the block's own
  // bytes.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  util::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return {};
  return util::certificateFingerprint(der);
}

}  // namespace korvane::nginx
