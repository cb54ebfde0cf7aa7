#include "certlist/pair_writer.h"

#include <fmt/format.h>

#include "certlist/cert_texts.h"
#include "certlist/reload_owed.h"
#include "platform/env.h"
#include "util/cert_info.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/trim.h"
#include "util/trusted_file.h"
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

enum class Holds { Certificate, Key, Either };

bool holdsBlock(std::string_view text, Holds kind) {
  for (const auto& block : util::pemBlocks(text)) {
    const bool key = block.type.ends_with("PRIVATE KEY");
    if (kind == Holds::Either ? key || block.type == "CERTIFICATE"
                              : kind == Holds::Key ? key : block.type == "CERTIFICATE")
      return true;
  }
  return false;
}

const char* kindName(Holds kind) {
  switch (kind) {
    case Holds::Certificate: return "证书";
    case Holds::Key: return "私钥";
    case Holds::Either: return "证书或私钥";
  }
  return "";
}

// An imported configuration may name any file; only what already is a
// certificate (or key), or nothing yet, is ours to replace.
Status replaceable(const util::StagedFile& staged, Holds kind) {
  const auto& old = staged.oldContent();
  if (!old || util::trimSpace(*old).empty() || holdsBlock(*old, kind)) return {};
  return fail(fmt::format("{} 不是 PEM 格式的{}，拒绝覆盖", staged.target(), kindName(kind)));
}

// The file a write to the path lands in: a link the writer writes through is
// resolved as it resolves it, the folder by its real path when it exists.
std::string landsIn(const std::string& path) {
  auto& env = platform::env();
  if (auto info = env.lstat(path); info && info->type == platform::FileType::Symlink)
    if (auto real = util::trustedRealPath(path)) return *real;
  auto [dir, base] = util::pathDirBase(path);
  if (auto real = env.realPath(dir.empty() ? "." : dir)) return platform::joinPath(*real, base);
  return util::cleanPath(path);
}

// Read as the writer would replace it: through a link.
Result<std::string> readTarget(const std::string& path) {
  return platform::env().readFile(path, kOldFileCap);
}

}  // namespace

PairFiles pairFiles(const db::Certificate& record) {
  const std::string &certPath = record.CertPath, &keyPath = record.KeyPath;
  const std::string &certPem = record.PublicKey, &keyPem = record.PrivateKey;
  PairFiles files{.certPem = certPem, .keyPem = keyPem};
  if (namesOneFile(certPath, keyPath)) {
    // Two texts never go to one path: the key follows the certificate there.
    const bool joined = certPem.empty() || certPem.ends_with('\n');
    files.files.push_back({certPath, certPem + (joined ? "" : "\n") + keyPem, true});
  } else {
    files.files.push_back({certPath, certPem, false});
    files.files.push_back({keyPath, keyPem, true});
  }
  return files;
}

bool namesOneFile(const std::string& certPath, const std::string& keyPath) {
  return certPath == keyPath || landsIn(certPath) == landsIn(keyPath);
}

std::string fileLandedIn(const std::string& path) { return landsIn(path); }

std::optional<PairTexts> splitOneFile(const std::string& text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at + 1)) {
    const size_t end = text.find("-----", at + kBegin.size());
    if (end == std::string::npos) return std::nullopt;
    const std::string_view label(text.data() + at + kBegin.size(), end - at - kBegin.size());
    if (!label.ends_with("PRIVATE KEY")) continue;
    if (at == 0 || text[at - 1] != '\n') return std::nullopt;
    return PairTexts{text.substr(0, at), text.substr(at)};
  }
  return std::nullopt;
}

Status writePair(const PairFiles& files, DirFlushes* later) {
  // A stored text that no longer parses must not replace what is served.
  if (auto cert = util::ParseCertificate(files.certPem); !cert)
    return fail(Error::wrap("证书无法解析，拒绝写入", cert.error()));
  std::vector<tx::PairedFile> list;
  for (const auto& f : files.files) {
    const Holds kind = files.files.size() == 1 ? Holds::Either
                       : f.key                 ? Holds::Key
                                               : Holds::Certificate;
    list.push_back({f.path, f.content, f.key ? kKeyRules : kCertRules,
                    [kind](const auto& staged) { return replaceable(staged, kind); }});
  }
  return tx::writePaired(list, later, moveOwingReload);
}

bool isWritablePair(const std::string& certPem, const std::string& keyPem) {
  return holdsBlock(certPem, Holds::Certificate) && holdsBlock(keyPem, Holds::Key);
}

bool pairOnDisk(const PairFiles& files) {
  for (const auto& f : files.files) {
    auto read = readTarget(f.path);
    if (!read || *read != f.content) return false;
  }
  return true;
}

bool newerPairOnDisk(const PairFiles& files, std::string_view domain) {
  auto cert = readTarget(files.files.front().path);
  auto key = files.files.size() == 1 ? cert : readTarget(files.files.back().path);
  if (!cert || !key) return false;
  // The rules a deployment applies: its own key, the name covered, valid now.
  auto onDisk = util::validateDeployCertificate(domain, *cert, *key);
  auto stored = util::ParseCertificate(files.certPem);
  if (!onDisk || !stored) return false;
  return validityOf(onDisk->get()).notAfter > validityOf(stored->get()).notAfter;
}

}  // namespace korvane::certlist
