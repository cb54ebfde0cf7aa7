// Writing a certificate and its key as a pair: both are staged beside their
// targets first and only then moved into place, so a failed write never
// leaves a new certificate beside an old key.
#pragma once

#include <set>
#include <string>

#include "platform/error.h"

namespace korvane::certlist {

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

// The certificate keeps the owner, group and permission bits of the file it
// replaces (0644 when new); the key keeps only its owner and group and is
// always 0600 and private. Set-id bits never stay. A link at either path is
// written through when the file it leads to passes the trust check, else
// refused; a file that is neither empty nor a PEM certificate (a PEM private
// key for the key) is never replaced. When the key cannot be moved into
// place the old certificate is put back. The directories holding the files
// are flushed before the return, or added to later when it is given.
Status writePair(const std::string& certPath, const std::string& certPem,
                 const std::string& keyPath, const std::string& keyPem,
                 DirFlushes* later = nullptr);

}  // namespace korvane::certlist
