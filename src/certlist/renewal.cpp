#include "certlist/renewal.h"

#include <fmt/format.h>

#include "agent/ops/nginx.h"
#include "certlist/console_text.h"
#include "certlist/pair_writer.h"
#include "util/console.h"
#include "certlist/due.h"
#include "certlist/reload.h"
#include "certlist/setup_guard.h"
#include "certlist/sources.h"
#include "db/database.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "util/files.h"

namespace korvane::certlist {
namespace {

using util::Color;

enum class Step { Next, Rewritten };

// The fetched record takes the place of the stored one.
db::Certificate replacing(db::Certificate fetched, const db::Certificate& stored) {
  fetched.ID = stored.ID;
  fetched.CertPath = stored.CertPath;
  fetched.KeyPath = stored.KeyPath;
  return fetched;
}

bool unchanged(const db::Certificate& fetched, const db::Certificate& stored) {
  return fetched.PublicKey == stored.PublicKey && fetched.PrivateKey == stored.PrivateKey;
}

// One record of the run over all due records; an error ends the run.
Result<Step> renewInRun(const db::Certificate& record, int64_t lead) {
  const std::string& domain = record.Domain;
  util::printOut(fmt::format("正在更新域名 {} 的证书...\n", domain));
  if (!isDue(record, platform::unixNow(), lead)) {
    util::printOut(fmt::format("域名 {} 的证书未过期，跳过更新\n", domain));
    return Step::Next;
  }
  auto nginx = agent::nginxOps().nginxSettingsFunc(domain);
  if (!nginx) return fail(std::move(nginx.error()));
  if (nginx->enabled) {
    if (auto s = ApplyCertForDomain(domain); !s) return fail(std::move(s.error()));
    return Step::Next;
  }
  auto fetched = getCertificateInfo(domain, record.CertSource);
  if (!fetched) {
    if (record.CertSource == kSourcePlaceholder) {
      colorLine(Color::Yellow, fmt::format("域名 {} 仍在等待流水线签发证书,跳过本次更新\n", domain));
    } else {
      util::printOut(fmt::format("获取域名 {} 的证书信息失败: {}\n", domain, fetched.error().text()));
    }
    return Step::Next;
  }
  if (unchanged(*fetched, record)) {
    util::printOut(fmt::format("域名 {} 的证书信息未更新，无需重新下载\n", domain));
    return Step::Next;
  }
  db::Certificate updated = replacing(std::move(*fetched), record);
  if (auto s = db::UpdateCertificateInDBWrapper(updated); !s) {
    util::printOut(fmt::format("更新域名 {} 的证书信息失败: {}\n", domain, s.error().text()));
    return Step::Next;
  }
  if (auto s = updateCertificateFiles(updated); !s) return fail(std::move(s.error()));
  return Step::Rewritten;
}

// Store, write, reload: the end of the single-record renewals.
Status storeWriteReload(const db::Certificate& fetched, const db::Certificate& stored) {
  db::Certificate updated = replacing(fetched, stored);
  if (auto s = db::UpdateCertificateInDBWrapper(updated); !s)
    return fail(Error::wrap(fmt::format("更新域名 {} 的证书信息失败", stored.Domain), s.error()));
  if (auto s = updateCertificateFiles(updated); !s) return s;
  return executeRestartCmd();
}

Error fetchFailed(const std::string& domain, const Error& e) {
  return Error::wrap(fmt::format("获取域名 {} 的证书信息失败", domain), e);
}

}  // namespace

Status updateCertificateFiles(const db::Certificate& record) {
  util::ExistDir(platform::dirName(record.CertPath));
  util::ExistDir(platform::dirName(record.KeyPath));
  // The certificate file is world-readable: a key block never goes there.
  Status written = util::onlyCertificateBlocks(record.PublicKey);
  if (written)
    written = writePair(record.CertPath, record.PublicKey, record.KeyPath, record.PrivateKey);
  if (!written) {
    const auto* which = written.error().find<PairFailure>();
    const char* what = which && which->which == 1 ? "私钥" : "公钥";
    return fail(Error::wrapIn(fmt::format("更新域名 {} 的{}文件失败: ", record.Domain, what),
                              written.error(), "\n"));
  }
  util::printOut(fmt::format("域名 {} 的证书文件已更新\n", record.Domain));
  return {};
}

Status UpdateCertificates() {
  InitGuide(false);
  auto records = db::GetAllCertificatesWrapper();
  if (!records) return fail(Error::wrap("获取证书信息失败", records.error()));
  const int64_t lead = leadDays();
  int rewritten = 0;
  for (const auto& record : *records) {
    auto step = renewInRun(record, lead);
    if (!step) return fail(std::move(step.error()));
    if (*step == Step::Rewritten) ++rewritten;
  }
  if (rewritten == 0) {
    util::printOut("本次没有需要更新的证书\n");
    return {};
  }
  if (auto s = executeRestartCmd(); !s) return s;
  util::printOut("更新证书完成\n");
  return {};
}

Status UpdateOneCertificate(bool force, const db::Certificate& record) {
  const std::string& domain = record.Domain;
  util::printOut(fmt::format("正在更新域名 {} 的证书...\n", domain));
  if (force) {
    util::printOut("（GUI 强制更新模式：跳过过期检查，直接拉取服务端最新证书）\n");
  } else {
    int64_t lead = leadDays(), now = platform::unixNow();
    if (!isDue(record, now, lead)) {
      util::printOut(fmt::format("域名 {} 的证书未过期，跳过更新（提前续期天数={}，距过期还有 {} 天）\n",
                                 domain, lead, daysLeft(record, now)));
      return {};
    }
  }
  auto nginx = agent::nginxOps().nginxSettingsFunc(domain);
  if (!nginx) return fail(std::move(nginx.error()));
  if (nginx->enabled) return ApplyCertForDomain(domain);
  auto fetched = getCertificateInfo(domain, record.CertSource);
  if (!fetched) {
    if (record.CertSource != kSourcePlaceholder) return fail(fetchFailed(domain, fetched.error()));
    colorLine(Color::Yellow, fmt::format("域名 {} 仍在等待流水线签发证书,跳过本次更新\n", domain));
    return {};
  }
  if (unchanged(*fetched, record)) {
    util::printOut(
        fmt::format("域名 {} 的证书信息未更新（本地内容与服务端一致），无需重新写盘\n", domain));
    return {};
  }
  if (auto s = storeWriteReload(*fetched, record); !s) return s;
  util::printOut("更新证书完成\n");
  return {};
}

Status ForceRewriteCertificate(const db::Certificate& record) {
  const std::string& domain = record.Domain;
  util::printOut(fmt::format("正在强制重写域名 {} 的证书...\n", domain));
  util::printOut("（强制重写模式：跳过过期检查 + 跳过内容比对，无论本地内容是否变更都会写盘并 reload）\n");
  auto nginx = agent::nginxOps().nginxSettingsFunc(domain);
  if (!nginx) return fail(std::move(nginx.error()));
  if (nginx->enabled) return ApplyCertForDomain(domain);
  if (record.CertSource == kSourcePlaceholder) {
    colorLine(Color::Yellow, fmt::format("域名 {} 仍在等待流水线签发证书,无法强制重写\n", domain));
    return {};
  }
  auto fetched = getCertificateInfo(domain, record.CertSource);
  if (!fetched) return fail(fetchFailed(domain, fetched.error()));
  if (auto s = storeWriteReload(*fetched, record); !s) return s;
  util::printOut("强制重写完成\n");
  return {};
}

Status UpdateAllCertificatesNow() {
  auto records = db::GetAllCertificatesWrapper();
  if (!records) return fail(Error::wrap("获取证书列表失败", records.error()));
  if (records->empty()) {
    util::printOut("本地没有证书可更新\n");
    return {};
  }
  size_t failed = 0;
  for (const auto& record : *records) {
    if (auto s = UpdateOneCertificate(true, record); !s) {
      ++failed;
      util::printOut(fmt::format("[ERROR] 域名 {}: {}\n", record.Domain, s.error().text()));
    }
  }
  util::printOut("=== 全部更新完成 ===\n");
  // A run with failures must not end looking like a success.
  if (failed > 0) return fail(fmt::format("{} 个域名更新失败 (共 {} 个)", failed, records->size()));
  return {};
}

}  // namespace korvane::certlist
