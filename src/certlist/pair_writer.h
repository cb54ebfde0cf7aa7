// Writing a certificate and its key as a pair: both are staged beside their
// targets first and only then moved into place, so a failed write never
// leaves a new certificate beside an old key.
#pragma once

#include <cstdint>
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

// An existing target keeps its owner, group and mode; a link in its place is
// replaced, never followed. When the key cannot be moved into place the old
// certificate is put back.
Status writePair(const PairFile& cert, const PairFile& key);

}  // namespace korvane::certlist
