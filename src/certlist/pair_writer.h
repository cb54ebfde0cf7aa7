// Writing a certificate and its key as a pair through the transaction
// library's paired write, so a failed write never leaves a new certificate
// beside an old key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/certificate.h"
#include "platform/error.h"
#include "tx/paired_write.h"

namespace korvane::certlist {

// Which of the two failed: 0 the certificate, 1 the key.
using PairFailure = tx::PairedWriteFailure;
// Directories whose flush a run over many pairs does once, at its end.
using DirFlushes = tx::DirFlushes;

// What a pair's files hold once written: two files, or one when both paths
// name the same file as the writer resolves them (a link it writes through,
// a folder reached by another spelling), holding the certificate text
// followed by the key text. The comparison and the writer both take this,
// so they never disagree on what belongs on disk.
struct PairFiles {
  struct File {
    std::string path;  // as the record names it
    std::string content;
    bool key = false;  // holds the key: written private, 0600
  };
  std::vector<File> files;  // the certificate's file first
  std::string certPem, keyPem;
};
PairFiles pairFiles(const db::Certificate& record);
// Whether the two paths name one file, as pairFiles decides it.
bool namesOneFile(const std::string& certPath, const std::string& keyPath);
// The file a write to the path lands in, as pairFiles resolves it: records
// whose paths land in one file share that file.
std::string fileLandedIn(const std::string& path);
// The texts of one file holding a certificate followed by its key, split
// before the key so that pairFiles joins them into that file again; none
// when the file is not laid out so.
struct PairTexts {
  std::string cert, key;
};
std::optional<PairTexts> splitOneFile(const std::string& text);

// The certificate keeps the owner, group and permission bits of the file it
// replaces (0644 when new); the key, and one file holding both, keeps only
// its owner and group and is always 0600 and private. Set-id bits never
// stay. A link at either path is written through when the file it leads to
// passes the trust check, else refused; a file that is neither empty nor
// holds a PEM certificate (a PEM private key for the key, either for one
// file) is never replaced, and a certificate text that cannot be parsed is
// never written. The files move into place only once the reload they are
// owed is noted (reload_owed.h), so nothing the writer refuses is owed one.
// When the key cannot be moved into place the old certificate is put back. The directories holding the files are flushed
// before the return, or added to later when it is given.
Status writePair(const PairFiles& files, DirFlushes* later = nullptr);

// Whether the texts are a certificate and a private key: only such a pair is
// put back when its files no longer hold it.
bool isWritablePair(const std::string& certPem, const std::string& keyPem);
// Whether the files hold exactly what writePair would write (links followed,
// as it writes through them). A file that cannot be read does not.
bool pairOnDisk(const PairFiles& files);
// Whether the files hold a pair that stays in place of these texts: a
// certificate for the domain, valid now, that expires later than theirs,
// beside its own key (a newer pair put there by a run whose store update
// failed, or by hand). Any other certificate there gives way.
bool newerPairOnDisk(const PairFiles& files, std::string_view domain);

}  // namespace korvane::certlist
