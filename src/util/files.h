// Small shared operations every target and state file relies on: the atomic
// writer, local JSON state files, the safe reader of deployed files, the two
// SHA-256 texts, the deployable-certificate check and message cutting.
#pragma once

#include <cstdint>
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
// and moved over the target in one step; removed on any failure.
Status replaceAtomicACL(const std::string& target, std::string_view content, uint32_t mode,
                        int rule);
Status replaceAtomic(const std::string& target, std::string_view content, uint32_t mode);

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
