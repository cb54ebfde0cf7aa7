// Small shared operations every target and state file relies on: the atomic
// writer, local JSON state files, the safe reader of deployed files, the two
// SHA-256 texts, the deployable-certificate check and message cutting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/access_control.h"
#include "platform/error.h"
#include "util/x509.h"

namespace korvane::util {

using platform::NewFileACL;
using platform::newFileInherit;
using platform::newFileNginxReadable;
using platform::newFilePrivate;

// Content goes to a ".ssl-stage-<digits>" file beside the target, which takes
// the target's access list (or the rule for a new file) and mode, is flushed
// and moved over the target in one step; removed on any failure. The first
// write of a run to a folder removes the staged files there that the agent's
// account left before the run started (a run cut off before its move).
Status replaceAtomicACL(const std::string& target, std::string_view content, uint32_t mode,
                        int rule);
Status replaceAtomic(const std::string& target, std::string_view content, uint32_t mode);

// What the atomic writer does with a symbolic link at the target.
enum class LinkAtTarget {
  Replace,       // the link itself gives way to the new file
  WriteTrusted,  // the regular file it leads to is replaced, when trustedRealPath
                 // accepts it; any other link is refused
};

// The rules of one replacement. Set-id bits are never kept.
struct ReplaceRules {
  uint32_t mode = 0600;       // permission bits
  int rule = newFilePrivate;  // the access list of a new file
  // An existing regular file keeps its permission bits; mode is for a new one.
  bool keepOldMode = false;
  // An existing file passes on its owner and group but not its access list:
  // the new file is private whatever the old one allowed (a private key).
  bool privateFile = false;
  LinkAtTarget link = LinkAtTarget::Replace;
  // Above zero: the content being replaced is read (without following a
  // link, a larger file is refused) and kept in the staged file.
  size_t readOldCap = 0;
};

// A replacement written, flushed and closed beside its target; commit()
// moves it over the target. Removed when dropped uncommitted.
class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  // The file that commit() replaces: the target, or the file its link leads to.
  const std::string& target() const { return target_; }
  // What the target held (with readOldCap); none when there was no file.
  const std::optional<std::string>& oldContent() const { return old_; }
  bool replacesFile() const { return existed_; }
  // flushDir false leaves the directory's flush to the caller, who may
  // flush it once after many commits.
  Status commit(bool flushDir = true);

 private:
  friend Result<StagedFile> stageReplacement(const std::string&, std::string_view,
                                             const ReplaceRules&);
  StagedFile(std::string target, std::string staged) : target_(std::move(target)),
                                                       staged_(std::move(staged)) {}
  std::string target_, staged_;
  std::optional<std::string> old_;
  bool existed_ = false;
};

Result<StagedFile> stageReplacement(const std::string& target, std::string_view content,
                                    const ReplaceRules& rules);
Status replaceAtomicWith(const std::string& target, std::string_view content,
                         const ReplaceRules& rules);

// Two-space indented JSON, directories made 0700, file 0600 and private.
Status writeLocalJSON(const std::string& path, const nlohmann::ordered_json& value);
Status writeLocalJSON(const std::string& path, const nlohmann::json& value);

struct DeployFile {
  std::string path;
  std::string content;
  uint32_t perm = 0;  // low nine bits of the mode
};
Result<DeployFile> readDeployFile(const std::string& path);

std::string digestText(std::string_view text);
std::string certificateFingerprint(std::string_view der);
// Fingerprint of a parsed certificate's DER encoding.
std::string certificateFingerprint(const X509* cert);

Result<X509Ptr> validateDeployCertificate(std::string_view domain, std::string_view certPem,
                                          std::string_view keyPem);
// Fails when pem holds any block but "CERTIFICATE" (a private key pasted into
// a chain would land in a world-readable file).
Status onlyCertificateBlocks(std::string_view pem);

bool isPlaceholderServerName(std::string_view name);
bool isLikelyIPv4(std::string_view name);
std::string truncateMessage(std::string_view text);

}  // namespace korvane::util
