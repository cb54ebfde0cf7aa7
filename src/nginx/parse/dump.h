// The configuration dump (nginx -T) and the files it names. nginx writes
// each file as a header line "# configuration file <path>:", the file's
// exact bytes and a line end; a file is taken only where that framing holds
// against the file read from disk, so a header line that some file merely
// contains is stepped over with that file's content.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "nginx/instance/settings.h"
#include "platform/error.h"

namespace korvane::nginx {

inline constexpr size_t kDumpLimit = 4 << 20;
inline constexpr const char* kDumpTooLarge = "nginx configuration exceeds 4 MiB discovery limit";
inline constexpr const char* kDumpNoFiles = "nginx -T did not identify source files";

// Standard output of nginx -T (15 s limit, at most limit bytes kept).
// Standard error only lends its last error line to the failure message.
Result<std::string> nginxDump(const NginxSettings& s, size_t limit = kDumpLimit);

struct dumpedFile {
  std::string listed;    // the path as nginx printed it
  std::string resolved;  // links resolved
  std::string text;      // as read from disk, equal to what nginx dumped
};

struct dumpListing {
  std::vector<dumpedFile> files;  // in order of first appearance, no path twice
  std::vector<std::string> warnings;
};

// Files are read as regular files of at most fileCap bytes. Fails only when
// the dump holds no header at all.
Result<dumpListing> nginxDumpPaths(std::string_view dump, size_t fileCap = kDumpLimit);

}  // namespace korvane::nginx
