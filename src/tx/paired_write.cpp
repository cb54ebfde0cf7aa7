#include "tx/paired_write.h"

#include <optional>

#include "platform/env.h"

namespace korvane::tx {
namespace {

// A file is put back from what staging read of it; without a cap of its own
// it is read up to this much.
constexpr size_t kPutBackCap = 1 << 20;

util::ReplaceRules withOldRead(util::ReplaceRules rules) {
  if (rules.readOldCap == 0) rules.readOldCap = kPutBackCap;
  return rules;
}

Error tagged(size_t which, Error e) {
  return Error::typed(PairedWriteFailure(which), "", std::move(e));
}

// Best effort: the write has already failed, and its error is what counts.
void putBack(const util::StagedFile& moved, const util::ReplaceRules& rules) {
  if (!moved.replacesFile()) {
    (void)platform::env().removeFile(moved.target());
    return;
  }
  if (!moved.oldContent()) return;
  util::ReplaceRules back = rules;
  back.readOldCap = 0;
  (void)util::replaceAtomicWith(moved.target(), *moved.oldContent(), back);
}

}  // namespace

void DirFlushes::flush() {
  for (const auto& dir : dirs_) (void)platform::env().syncDir(dir);
  dirs_.clear();
}

Status writePaired(const std::vector<PairedFile>& files, DirFlushes* later, const MoveGate& gate) {
  std::vector<util::StagedFile> staged;
  staged.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    auto s = util::stageReplacement(files[i].path, files[i].content, withOldRead(files[i].rules));
    if (!s) return fail(tagged(i, std::move(s.error())));
    if (files[i].accept)
      if (auto ok = files[i].accept(*s); !ok) return fail(tagged(i, std::move(ok.error())));
    staged.push_back(std::move(*s));
  }
  const bool flushNow = later == nullptr;
  auto moves = [&]() -> Status {
    for (size_t i = 0; i < staged.size(); ++i) {
      if (auto st = staged[i].commit(flushNow); !st) {
        for (size_t j = i; j-- > 0;) putBack(staged[j], files[j].rules);
        return fail(tagged(i, std::move(st.error())));
      }
    }
    return {};
  };
  if (auto st = gate ? gate(moves) : moves(); !st) return st;
  if (later)
    for (const auto& s : staged) later->add(platform::dirName(s.target()));
  return {};
}

}  // namespace korvane::tx
