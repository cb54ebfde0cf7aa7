// Files that must change together, such as a certificate and its key, for
// a writer that drives no server: every file is staged beside its target
// first, then moved into place in order; when one cannot be moved, those
// already in place get their old content back, so a failed write never
// leaves a new certificate beside an old key.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "util/files.h"

namespace korvane::tx {

// Which file failed, by its place in the list.
struct PairedWriteFailure : platform::ErrorDetail {
  explicit PairedWriteFailure(size_t w) : which(w) {}
  size_t which;
};

struct PairedFile {
  std::string path, content;
  util::ReplaceRules rules;  // the old file is read (1 MiB when readOldCap is 0) to put it back
  // After staging, before anything moves: may refuse what stands there now.
  std::function<Status(const util::StagedFile&)> accept;
};

// Directories whose new entries still wait for their flush: a run over many
// writes flushes each directory once, at its end, instead of once per write.
class DirFlushes {
 public:
  void add(const std::string& dir) { dirs_.insert(dir); }
  // Each directory once; failures are ignored, as for a single write.
  void flush();

 private:
  std::set<std::string> dirs_;
};

// What the moves run inside once every file is staged and accepted (a lock
// to hold, a note to make first); when it fails without running them,
// nothing moves and its failure is the write's.
using MoveGate = std::function<Status(const std::function<Status()>& moves)>;

// The directories holding the files are flushed before the return, or
// added to later when it is given. A failure of a file carries
// PairedWriteFailure; the gate's own failure carries none.
Status writePaired(const std::vector<PairedFile>& files, DirFlushes* later = nullptr,
                   const MoveGate& gate = {});

}  // namespace korvane::tx
