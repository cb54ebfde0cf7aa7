// The text the agent writes for a managed server block: the snippet file and
// the one include line that pulls it into the block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nginx/managed/managed_tx.h"
#include "nginx/discovery/site.h"
#include "platform/error.h"

namespace korvane::nginx {

inline constexpr const char* kManagedMark = "# managed by brisval";

// A path as nginx reads it: forward slashes, absolute, in double quotes when
// it holds a blank; characters that nginx would take as syntax are refused.
Result<std::string> nginxLiteralPath(std::string_view path);

// Without a version directory the snippet only serves the challenge folder
// (the redirect needs a certificate to redirect to).
Result<std::string> renderManagedSnippet(const std::string& managedDir,
                                         const std::string& versionDir, bool ipv6, bool http2,
                                         bool redirect);

struct includeRequest {
  NginxSite site;  // from a fresh scan: ConfigPath, SourceHash and BlockOpen
  std::string snippet;
};

// One change per configuration file, files in ascending path order; each
// file must still hold what the scan read.
Result<std::vector<fileChange>> includeChanges(const std::vector<includeRequest>& requests);

// The include line on its own line right after the block's "{".
Result<std::string> insertManagedInclude(std::string_view text, const std::string& snippet,
                                         const NginxSite& site);

}  // namespace korvane::nginx
