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
#include "config/read_once.h"
#include "db/database.h"
#include "db/update_batch.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "util/files.h"
#include "util/http_connections.h"

namespace korvane::certlist {
namespace {

using util::Color;

enum class Step { Next, Rewritten };

// What a run has written and not yet stored. The store takes the records
// only after their files and the directories holding them are flushed, so it
// is never ahead of the files: a run cut short leaves the old records, and
// the next run finds them different from the source and writes again.
class RunWrites {
 public:
  DirFlushes* flushes() { return &dirs_; }
  void written(db::Certificate record) { records_.push_back(std::move(record)); }
  // The directories once each, then every record in one store update.
  void settle();

 private:
  DirFlushes dirs_;
  std::vector<db::Certificate> records_;
};

void RunWrites::settle() {
  dirs_.flush();
  if (records_.empty()) return;
  if (auto s = db::UpdateCertificatesInDBWrapper(records_); !s)
    for (const auto& r : records_)
      util::printOut(fmt::format("更新域名 {} 的证书信息失败: {}\n", r.Domain, s.error().text()));
  records_.clear();
}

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
Result<Step> renewInRun(const db::Certificate& record, int64_t lead, RunWrites& writes) {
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
  if (auto s = updateCertificateFiles(updated, writes.flushes()); !s)
    return fail(std::move(s.error()));
  writes.written(std::move(updated));
  return Step::Rewritten;
}

// Every due record, over one kept connection to each source, which is closed
// again before the reload command runs. The count of records rewritten.
Result<int> renewDue(const std::vector<db::Certificate>& records, int64_t lead) {
  util::KeptHttpConnections connections;
  RunWrites writes;
  int rewritten = 0;
  for (const auto& record : records) {
    auto step = renewInRun(record, lead, writes);
    if (!step) {
      writes.settle();
      return fail(std::move(step.error()));
    }
    if (*step == Step::Rewritten) ++rewritten;
  }
  writes.settle();
  return rewritten;
}

// Write, store, reload: the end of the single-record renewals. The store
// follows the files, so a failed write leaves the old record and the next
// renewal writes again.
Status writeStoreReload(const db::Certificate& fetched, const db::Certificate& stored) {
  db::Certificate updated = replacing(fetched, stored);
  if (auto s = updateCertificateFiles(updated); !s) return s;
  if (auto s = db::UpdateCertificateInDBWrapper(updated); !s)
    return fail(Error::wrap(fmt::format("更新域名 {} 的证书信息失败", stored.Domain), s.error()));
  return executeRestartCmd();
}

Error fetchFailed(const std::string& domain, const Error& e) {
  return Error::wrap(fmt::format("获取域名 {} 的证书信息失败", domain), e);
}

}  // namespace

Status updateCertificateFiles(const db::Certificate& record, DirFlushes* later) {
  util::ExistDir(platform::dirName(record.CertPath));
  util::ExistDir(platform::dirName(record.KeyPath));
  // The certificate file is world-readable: a key block never goes there.
  Status written = util::onlyCertificateBlocks(record.PublicKey);
  if (written)
    written = writePair(record.CertPath, record.PublicKey, record.KeyPath, record.PrivateKey,
                        later);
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
  // The settings are read once for the whole run, not per record.
  config::ReadOnceScope settingsOnce;
  InitGuide(false);
  auto records = db::GetAllCertificatesWrapper();
  if (!records) return fail(Error::wrap("获取证书信息失败", records.error()));
  auto rewritten = renewDue(*records, leadDays());
  if (!rewritten) return fail(std::move(rewritten.error()));
  if (*rewritten == 0) {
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
  if (auto s = writeStoreReload(*fetched, record); !s) return s;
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
  if (auto s = writeStoreReload(*fetched, record); !s) return s;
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
