// Writing a certificate and its key as a pair through the transaction
// library's paired write, so a failed write never leaves a new certificate
// beside an old key.
#pragma once

#include <string>

#include "platform/error.h"
#include "tx/paired_write.h"

namespace korvane::certlist {

// Which of the two failed: 0 the certificate, 1 the key.
using PairFailure = tx::PairedWriteFailure;
// Directories whose flush a run over many pairs does once, at its end.
using DirFlushes = tx::DirFlushes;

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

// Whether the texts are a certificate and a private key: only such a pair is
// put back when its files no longer hold it.
bool isWritablePair(const std::string& certPem, const std::string& keyPem);
// Whether both files hold exactly these bytes, as writePair would write them
// (links followed, as it writes through them). A file that cannot be read
// does not.
bool pairOnDisk(const std::string& certPath, const std::string& certPem,
                const std::string& keyPath, const std::string& keyPem);
// Whether the certificate file holds a certificate that expires later than
// this one: a newer pair put there by a run whose store update failed, or by
// hand, which the stored pair must not replace.
bool newerCertificateOnDisk(const std::string& certPath, const std::string& certPem);

}  // namespace korvane::certlist
