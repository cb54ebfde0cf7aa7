#include "certlist/pair_writer.h"

#include <fmt/format.h>

#include "platform/env.h"
#include "util/files.h"
#include "util/trim.h"
#include "util/x509.h"

namespace korvane::certlist {
namespace {

// What may be replaced is read first; a certificate chain is far smaller.
constexpr size_t kOldFileCap = 1 << 20;

const util::ReplaceRules kCertRules{.mode = 0644,
                                    .rule = platform::newFileInherit,
                                    .keepOldMode = true,
                                    .link = util::LinkAtTarget::WriteTrusted,
                                    .readOldCap = kOldFileCap};
const util::ReplaceRules kKeyRules{.mode = 0600,
                                   .rule = platform::newFilePrivate,
                                   .privateFile = true,
                                   .link = util::LinkAtTarget::WriteTrusted,
                                   .readOldCap = kOldFileCap};

Error tagged(int which, Error e) { return Error::typed(PairFailure(which), "", std::move(e)); }

bool holdsBlock(const std::string& text, bool key) {
  for (const auto& block : util::pemBlocks(text))
    if (key ? block.type.ends_with("PRIVATE KEY") : block.type == "CERTIFICATE") return true;
  return false;
}

// An imported configuration may name any file; only what already is a
// certificate (or key), or nothing yet, is ours to replace.
Status replaceable(const util::StagedFile& staged, bool key) {
  const auto& old = staged.oldContent();
  if (!old || util::trimSpace(*old).empty() || holdsBlock(*old, key)) return {};
  return fail(fmt::format("{} 不是 PEM 格式的{}，拒绝覆盖", staged.target(), key ? "私钥" : "证书"));
}

Result<util::StagedFile> stage(int which, const std::string& path, const std::string& content) {
  const bool key = which == 1;
  auto staged = util::stageReplacement(path, content, key ? kKeyRules : kCertRules);
  if (!staged) return fail(tagged(which, std::move(staged.error())));
  if (auto st = replaceable(*staged, key); !st) return fail(tagged(which, std::move(st.error())));
  return staged;
}

void putBack(const util::StagedFile& cert) {
  if (!cert.replacesFile()) {
    (void)platform::env().removeFile(cert.target());
    return;
  }
  if (!cert.oldContent()) return;
  util::ReplaceRules rules = kCertRules;
  rules.readOldCap = 0;
  (void)util::replaceAtomicWith(cert.target(), *cert.oldContent(), rules);
}

}  // namespace

void DirFlushes::flush() {
  for (const auto& dir : dirs_) (void)platform::env().syncDir(dir);
  dirs_.clear();
}

Status writePair(const std::string& certPath, const std::string& certPem,
                 const std::string& keyPath, const std::string& keyPem, DirFlushes* later) {
  auto cert = stage(0, certPath, certPem);
  if (!cert) return fail(std::move(cert.error()));
  auto key = stage(1, keyPath, keyPem);
  if (!key) return fail(std::move(key.error()));
  const bool flushNow = later == nullptr;
  if (auto st = cert->commit(flushNow); !st) return fail(tagged(0, std::move(st.error())));
  if (auto st = key->commit(flushNow); !st) {
    putBack(*cert);
    return fail(tagged(1, std::move(st.error())));
  }
  if (later) {
    later->add(platform::dirName(cert->target()));
    later->add(platform::dirName(key->target()));
  }
  return {};
}

}  // namespace korvane::certlist
