#include "certlist/pair_writer.h"

#include <fmt/format.h>

#include "certlist/cert_texts.h"
#include "platform/env.h"
#include "util/cert_info.h"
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

bool holdsBlock(std::string_view text, bool key) {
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

}  // namespace

Status writePair(const std::string& certPath, const std::string& certPem,
                 const std::string& keyPath, const std::string& keyPem, DirFlushes* later) {
  return tx::writePaired(
      {{certPath, certPem, kCertRules, [](const auto& f) { return replaceable(f, false); }},
       {keyPath, keyPem, kKeyRules, [](const auto& f) { return replaceable(f, true); }}},
      later);
}

bool isWritablePair(const std::string& certPem, const std::string& keyPem) {
  return holdsBlock(certPem, false) && holdsBlock(keyPem, true);
}

bool pairOnDisk(const std::string& certPath, const std::string& certPem,
                const std::string& keyPath, const std::string& keyPem) {
  auto holds = [](const std::string& path, const std::string& text) {
    auto read = platform::env().readFile(path, kOldFileCap);
    return read && *read == text;
  };
  return holds(certPath, certPem) && holds(keyPath, keyPem);
}

bool newerCertificateOnDisk(const std::string& certPath, const std::string& certPem) {
  auto read = platform::env().readFile(certPath, kOldFileCap);
  if (!read) return false;
  auto onDisk = util::ParseCertificate(*read);
  auto stored = util::ParseCertificate(certPem);
  if (!onDisk || !stored) return false;
  return validityOf(onDisk->get()).notAfter > validityOf(stored->get()).notAfter;
}

}  // namespace korvane::certlist
