// Writing a certificate and its key as a pair: both are staged beside their
// targets first and only then moved into place, so a failed write never
// leaves a new certificate beside an old key.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "platform/error.h"

namespace korvane::certlist {

struct PairFile {
  std::string path;
  std::string content;
  uint32_t newMode = 0;  // for a file that does not exist yet
};

// Which of the two failed: 0 the certificate, 1 the key.
struct PairFailure : platform::ErrorDetail {
  explicit PairFailure(int w) : which(w) {}
  int which;
};

// Directories whose new entries still wait for their flush: a run over many
// pairs flushes each directory once, at its end, instead of once per pair.
class DirFlushes {
 public:
  void add(const std::string& dir) { dirs_.insert(dir); }
  // Each directory once; failures are ignored, as for a single pair.
  void flush();

 private:
  std::set<std::string> dirs_;
};

// An existing target keeps its owner, group and mode; a link in its place is
// replaced, never followed. When the key cannot be moved into place the old
// certificate is put back. The files are flushed before they are moved; the
// directories holding them are flushed before the return, or added to later
// when it is given.
Status writePair(const PairFile& cert, const PairFile& key, DirFlushes* later = nullptr);

}  // namespace korvane::certlist
