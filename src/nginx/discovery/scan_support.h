// Path, listen-address and certificate helpers of the site scan, and the
// table of warnings that each instance's last scan left.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nginx/instance/settings.h"
#include "platform/error.h"
#include "util/paths.h"

namespace korvane::nginx {

// The plain path helpers, shared with the rest of the agent.
using util::cleanPath;
using util::nativeSeparators;
using util::pathDirBase;

// An absolute path cleaned, a relative one joined to the directory of the
// main configuration file; "" when Config itself is not absolute.
std::string resolveNginxPath(const NginxSettings& s, std::string_view path);

// An include argument naming one of the agent's snippets in sitesDir.
bool isManagedInclude(std::string_view sitesDir, std::string_view arg);

// Whether a listen address takes plain HTTP on port 80.
bool listensOnPort80(std::string_view addr);

// A regular file read after its links are resolved; FIFOs and devices are
// refused, so a path from a configuration file can never block the reader.
Result<std::string> readResolvedRegularFile(const std::string& path, size_t cap);

struct CertSummary {
  int64_t notAfterMs = 0;
  std::string issuer;
};
// Expiry and issuer of the first certificate in a PEM file; zero on any failure.
CertSummary readCertificateSummary(const std::string& path);
// The certificate that a managed snippet names; "" when none.
std::string managedSnippetCertPath(const std::string& snippet);

}  // namespace korvane::nginx
