// Writing a certificate and its key as a pair: both are staged beside their
// targets first and only then moved into place, so a failed write never
// leaves a new certificate beside an old key.
#pragma once

#include <string>

#include "platform/error.h"

namespace korvane::certlist {

// Which of the two failed: 0 the certificate, 1 the key.
struct PairFailure : platform::ErrorDetail {
  explicit PairFailure(int w) : which(w) {}
  int which;
};

// The certificate keeps the owner, group and permission bits of the file it
// replaces (0644 when new); the key keeps only its owner and group and is
// always 0600 and private. Set-id bits never stay. A link at either path is
// written through when the file it leads to passes the trust check, else
// refused; a file that is neither empty nor a PEM certificate (a PEM private
// key for the key) is never replaced. When the key cannot be moved into
// place the old certificate is put back.
Status writePair(const std::string& certPath, const std::string& certPem,
                 const std::string& keyPath, const std::string& keyPem);

}  // namespace korvane::certlist
