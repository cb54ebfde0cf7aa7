// Files that more than one record names. Two sites may share one
// certificate file; while their records hold one pair that is fine, but a
// write of one record's pair there would serve the other site a certificate
// that is not its own, and the two would overwrite each other on every run.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "db/certificate.h"
#include "platform/error.h"

namespace korvane::certlist {

// The files every record names, resolved as the pair writer resolves them
// (links, other spellings, the one file of a certificate and its key), with
// the text each record's pair puts there.
class SharedFiles {
 public:
  explicit SharedFiles(const std::vector<db::Certificate>& records);

  // Fails, naming the file and the other record, when the record's pair
  // would put other text into a file another record names. A fetched pair
  // may replace the other record's in files that record names whole, laid
  // out alike, when it covers that record's name too: one certificate for
  // sites that share it.
  Status allows(const db::Certificate& record, bool fetched) const;
  // The record holds this pair from now on (written in a run, stored later).
  void holds(const db::Certificate& record);

  // The texts a record's pair puts into the files it names.
  struct Landing {
    std::string file;  // resolved
    std::string path;  // as the record names it
    std::string content;
  };

 private:
  struct Named {
    int64_t id = 0;
    std::string domain;
    std::vector<Landing> files;
  };
  std::vector<Named> records_;
  std::unordered_map<std::string, std::vector<size_t>> byFile_;
};

// The check of SharedFiles against every record as stored now, for a write
// outside a run over all records.
Status sharedFilesAllow(const db::Certificate& record, bool fetched);

}  // namespace korvane::certlist
