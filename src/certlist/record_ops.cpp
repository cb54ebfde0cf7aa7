// Adding and deleting records: the console add and delete, and the forms the
// GUI and the console menu use.
#include <fmt/format.h>

#include <charconv>
#include <exception>

#include "certlist/console_manager.h"
#include "certlist/console_text.h"
#include "certlist/renewal.h"
#include "certlist/setup_guard.h"
#include "certlist/shared_files.h"
#include "certlist/sources.h"
#include "db/database.h"
#include "util/diag_log.h"
#include "util/quote.h"
#include "util/stdin_lines.h"

namespace korvane::certlist {
namespace {

using util::Color;

// "" at the end of input: every caller refuses an empty answer.
std::string ask(std::string_view prompt) { return util::askTrimmed(prompt).value_or(""); }

bool hasRecord(const std::string& domain) {
  auto r = db::GetCertificateWrapper(domain);
  return r && !r->Domain.empty();
}

// A record is added only onto files no other record writes with a
// different pair: the two would overwrite each other on every update.
Status pathsFree(const db::Certificate& record) {
  if (auto s = sharedFilesAllow(record, false); !s)
    return fail(Error::wrap(fmt::format("拒绝添加域名 {}", record.Domain), s.error()));
  return {};
}

// An add whose files could not be written keeps no record: every update
// would fail on it, and a corrected add would find it there.
Status withdrawn(const std::string& domain, Error written) {
  auto added = db::GetCertificateWrapper(domain);
  Status removed = added ? db::DeleteCertificateFromDBWrapper(added->ID)
                         : Status(fail(std::move(added.error())));
  Error kept = removed ? Error(fmt::format("证书文件未写入，未保存域名 {} 的记录", domain))
                       : Error::wrap(fmt::format("证书文件未写入，域名 {} 的记录已保存但无法删除", domain),
                                     removed.error());
  // The write's text ends its line.
  return fail(Error::wrapIn("", std::move(written), kept.text()));
}

Status addForGui(const std::string& domain, const std::string& certPath,
                 const std::string& keyPath) {
  if (domain.empty() || certPath.empty() || keyPath.empty())
    return fail("域名、证书路径、私钥路径均不能为空");
  util::DiagLog("[AddCertificateForGui] calling getCertificateInfo...");
  auto cert = getCertificateInfo(domain, "");
  util::DiagLog(
      "[AddCertificateForGui] getCertificateInfo returned err={} cert.Domain={} "
      "cert.PublicKey.len={} cert.PrivateKey.len={}",
      cert ? "<nil>" : cert.error().text(), util::quoteText(cert ? cert->Domain : ""),
      cert ? cert->PublicKey.size() : 0, cert ? cert->PrivateKey.size() : 0);
  if (!cert) return fail(std::move(cert.error()));
  cert->CertPath = certPath;
  cert->KeyPath = keyPath;
  if (auto s = pathsFree(*cert); !s) return s;
  util::DiagLog("[AddCertificateForGui] calling db.AddCertificateToDBWrapper...");
  if (auto s = db::AddCertificateToDBWrapper(*cert); !s) {
    util::DiagLog("[AddCertificateForGui] DB write FAILED: {}", s.error().text());
    return s;
  }
  util::DiagLog("[AddCertificateForGui] success");
  return {};
}

}  // namespace

Status AddCertificate() {
  InitGuide(false);
  const std::string domain = ask("请输入域名: ");
  auto cert = getCertificateInfo(domain, "");
  if (!cert) return fail(Error::wrap("获取证书信息失败", cert.error()));
  if (hasRecord(domain))
    return fail(fmt::format("域名 {} 的证书信息已存在，无需重复添加\n", domain));
  cert->CertPath = ask("请输入证书存放路径（需包含文件名）: ");
  if (cert->CertPath.empty()) return fail("证书存放路径不能为空");
  cert->KeyPath = ask("请输入私钥存放路径（需包含文件名）: ");
  if (cert->KeyPath.empty()) return fail("私钥存放路径不能为空");
  if (auto s = pathsFree(*cert); !s) return s;
  if (auto s = db::AddCertificateToDBWrapper(*cert); !s)
    return fail(Error::wrap("保存证书信息失败", s.error()));
  if (auto s = updateCertificateFiles(*cert); !s) return withdrawn(domain, std::move(s.error()));
  colorLine(Color::Green, "添加证书成功");
  return {};
}

Status DeleteCertificate() {
  InitGuide(false);
  const std::string answer = ask("请输入证书 ID: ");
  // A decimal integer, a leading "+" allowed.
  std::string_view digits = answer;
  if (digits.starts_with('+') && !digits.starts_with("+-")) digits.remove_prefix(1);
  int64_t id = 0;
  const char* last = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), last, id);
  if (digits.empty() || ec != std::errc() || p != last) return fail("证书 ID 必须是整数");
  if (auto s = db::DeleteCertificateFromDBWrapper(id); !s) {
    if (db::isMissingRecord(s.error())) return fail(fmt::format("证书{}不存在", answer));
    return fail(Error::wrap("删除证书失败", s.error()));
  }
  colorLine(Color::Green, "删除证书成功");
  return {};
}

Status AddCertificateForGui(const std::string& domain, const std::string& certPath,
                            const std::string& keyPath) {
  util::DiagLog("[AddCertificateForGui] domain={} certPath={} keyPath={}",
                util::quoteText(domain), util::quoteText(certPath), util::quoteText(keyPath));
  try {
    return addForGui(domain, certPath, keyPath);
  } catch (const std::exception& e) {
    util::DiagLogPanic("[AddCertificateForGui]", e.what());
    return fail(fmt::format("内部错误: {}", e.what()));
  } catch (...) {
    util::DiagLogPanic("[AddCertificateForGui]", "unknown fault");
    return fail("内部错误: unknown fault");
  }
}

}  // namespace korvane::certlist
