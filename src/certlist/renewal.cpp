#include "certlist/renewal.h"

#include <fmt/format.h>

#include <optional>

#include "agent/ops/nginx.h"
#include "certlist/console_text.h"
#include "certlist/pair_writer.h"
#include "util/console.h"
#include "certlist/due.h"
#include "certlist/reload.h"
#include "certlist/reload_owed.h"
#include "certlist/setup_guard.h"
#include "certlist/shared_files.h"
#include "certlist/sources.h"
#include "config/read_once.h"
#include "config/store.h"
#include "db/database.h"
#include "db/update_batch.h"
#include "platform/cancel.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "util/files.h"
#include "util/http_connections.h"

namespace korvane::certlist {
namespace {

using util::Color;

// What one run has done so far.
struct Tally {
  int written = 0;    // records whose files were written
  size_t failed = 0;  // records that could not be renewed or written
};

// What a run has written and not yet stored. The store takes the records
// only after their files and the directories holding them are flushed, so it
// is never ahead of the files: a run cut short leaves the old records, and
// the next run finds them different from the source and writes again.
class RunWrites {
 public:
  // The records outlive the run.
  explicit RunWrites(const std::vector<db::Certificate>& records) : all_(records) {}
  DirFlushes* flushes() { return &dirs_; }
  // The records' files as the run leaves them: a record written counts with
  // its new pair. Resolved once the run is about to write, so a run that
  // writes nothing resolves no path.
  const SharedFiles* shared() {
    if (!shared_) shared_.emplace(all_);
    return &*shared_;
  }
  void written(db::Certificate record) {
    shared();
    shared_->holds(record);
    records_.push_back(std::move(record));
  }
  // The directories once each, then every record in one store update; the
  // records the store refused count as failed.
  void settle(Tally& tally);

 private:
  DirFlushes dirs_;
  const std::vector<db::Certificate>& all_;
  std::optional<SharedFiles> shared_;
  std::vector<db::Certificate> records_;
};

void RunWrites::settle(Tally& tally) {
  dirs_.flush();
  if (records_.empty()) return;
  if (auto s = db::UpdateCertificatesInDBWrapper(records_); !s) {
    for (const auto& r : records_)
      util::printOut(fmt::format("更新域名 {} 的证书信息失败: {}\n", r.Domain, s.error().text()));
    tally.failed += records_.size();
  }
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

// Files that do not hold the record's pair (never written after an add or
// an import, older, or changed by hand) are written again, new certificate
// or not; otherwise they would wait for the server's next certificate.
// A newer pair there for the record's domain stays.
bool filesStale(const db::Certificate& record) {
  if (!isWritablePair(record.PublicKey, record.PrivateKey)) return false;
  const PairFiles files = pairFiles(record);
  return !pairOnDisk(files) && !newerPairOnDisk(files, record.Domain);
}

// A fetched pair is written only when a deployment would take it: its own
// key, the record's name covered, valid now. A working pair is never
// replaced by one that cannot work.
Status usable(const db::Certificate& fetched) {
  auto leaf = util::validateDeployCertificate(fetched.Domain, fetched.PublicKey, fetched.PrivateKey);
  if (!leaf)
    return fail(Error::wrapIn(fmt::format("域名 {} 获取的证书未通过检查，保留原证书: ", fetched.Domain),
                              leaf.error(), "\n"));
  return {};
}

// A file another record names is written only with the text that record
// puts there too, checked against the run's records or, outside a run, the
// store's.
Status othersAllow(const db::Certificate& record, bool fetched, const SharedFiles* run) {
  Status s = run ? run->allows(record, fetched) : sharedFilesAllow(record, fetched);
  if (!s)
    return fail(Error::wrapIn(fmt::format("域名 {} 的证书文件未写入: ", record.Domain), s.error(), "\n"));
  return {};
}

// A fetched pair checked, then written.
Status writeFetched(const db::Certificate& record, DirFlushes* later = nullptr,
                    const SharedFiles* run = nullptr) {
  if (auto s = usable(record); !s) return s;
  if (auto s = othersAllow(record, true, run); !s) return s;
  return updateCertificateFiles(record, later);
}

// The stored pair written again; the caller runs the reload command.
Status rewriteStale(const db::Certificate& record, DirFlushes* later = nullptr,
                    const SharedFiles* run = nullptr) {
  if (auto s = othersAllow(record, false, run); !s) return s;
  util::printOut(
      fmt::format("域名 {} 的证书文件缺失或与记录不一致，按记录重新写入\n", record.Domain));
  return updateCertificateFiles(record, later);
}

// A record whose "nginx:" section is enabled is deployed by nginx, never
// written here.
Result<bool> writtenHere(const std::string& domain) {
  auto nginx = agent::nginxOps().nginxSettingsFunc(domain);
  if (!nginx) return fail(std::move(nginx.error()));
  return !nginx->enabled;
}

// Whether a record that is not due is written: only when its files are
// stale and its nginx section does not deploy it.
Result<bool> writesWhenNotDue(const db::Certificate& record) {
  if (!filesStale(record)) return false;
  return writtenHere(record.Domain);
}

// What became of one record in a run.
struct Outcome {
  bool written = false;
  bool failed = false;
};

// A record that could not be renewed fails alone: said with its domain and
// counted, and the run goes on with the next record.
Outcome failedRecord(const std::string& domain, const Error& e) {
  util::printOut(fmt::format("[ERROR] 域名 {}: {}\n", domain, e.text()));
  return Outcome{.failed = true};
}

// The stored pair put back in a run. Nothing is lost when it cannot be
// written, so the failure is the record's alone and the run goes on.
Outcome putBack(const db::Certificate& record, RunWrites& writes, Outcome outcome) {
  if (auto s = rewriteStale(record, writes.flushes(), writes.shared()); !s) {
    util::printOut(s.error().text());
    outcome.failed = true;
  } else {
    outcome.written = true;
  }
  return outcome;
}

// A due record of the run.
Outcome renewDueInRun(const db::Certificate& record, RunWrites& writes) {
  const std::string& domain = record.Domain;
  auto here = writtenHere(domain);
  if (!here) return failedRecord(domain, here.error());
  if (!*here) {
    if (auto s = ApplyCertForDomain(domain); !s) return failedRecord(domain, s.error());
    return Outcome{};
  }
  auto fetched = getCertificateInfo(domain, record.CertSource);
  if (fetched && !unchanged(*fetched, record)) {
    db::Certificate updated = replacing(std::move(*fetched), record);
    if (auto s = writeFetched(updated, writes.flushes(), writes.shared()); !s) {
      // The text names the domain already.
      util::printOut(s.error().text());
      return Outcome{.failed = true};
    }
    writes.written(std::move(updated));
    return Outcome{.written = true};
  }
  Outcome outcome;
  if (!fetched && record.CertSource == kSourcePlaceholder) {
    colorLine(Color::Yellow, fmt::format("域名 {} 仍在等待流水线签发证书,跳过本次更新\n", domain));
  } else if (!fetched) {
    util::printOut(fmt::format("获取域名 {} 的证书信息失败: {}\n", domain, fetched.error().text()));
    outcome.failed = true;
  }
  // Nothing new came: the stored pair still belongs in the files.
  if (filesStale(record)) return putBack(record, writes, outcome);
  if (fetched) util::printOut(fmt::format("域名 {} 的证书信息未更新，无需重新下载\n", domain));
  return outcome;
}

// One record of the run over all due records.
Outcome renewInRun(const db::Certificate& record, int64_t lead, RunWrites& writes) {
  util::printOut(fmt::format("正在更新域名 {} 的证书...\n", record.Domain));
  if (isDue(record, platform::unixNow(), lead)) return renewDueInRun(record, writes);
  auto stale = writesWhenNotDue(record);
  if (!stale) return failedRecord(record.Domain, stale.error());
  if (*stale) return putBack(record, writes, {});
  util::printOut(fmt::format("域名 {} 的证书未过期，跳过更新\n", record.Domain));
  return Outcome{};
}

// Every due record, over one kept connection to each source, which is closed
// again before the reload command runs. No record's failure stops the others;
// the thread's stop ends the run after the record in hand.
Tally renewDue(const std::vector<db::Certificate>& records, int64_t lead) {
  util::KeptHttpConnections connections;
  RunWrites writes(records);
  Tally tally;
  const platform::CancelToken stop = platform::threadStop();
  for (const auto& record : records) {
    if (stop.cancelled()) break;
    Outcome outcome = renewInRun(record, lead, writes);
    tally.written += outcome.written;
    tally.failed += outcome.failed;
  }
  writes.settle(tally);
  return tally;
}

// A run with failures must not end looking like a success.
Error failedCount(size_t failed, size_t total) {
  return Error(fmt::format("{} 个域名更新失败 (共 {} 个)", failed, total));
}

// Nor one the stop cut short: what it wrote stays owed its reload.
Error stoppedRun() { return Error::typed(platform::Stopped{}, "收到停止信号，本次更新已提前结束"); }

// Write, store, reload: the end of the single-record renewals. The store
// follows the files, so a failed write leaves the old record and the next
// renewal writes again.
Status writeStoreReload(const db::Certificate& fetched, const db::Certificate& stored) {
  db::Certificate updated = replacing(fetched, stored);
  if (auto s = writeFetched(updated); !s) return s;
  if (auto s = db::UpdateCertificateInDBWrapper(updated); !s)
    return fail(Error::wrap(fmt::format("更新域名 {} 的证书信息失败", stored.Domain), s.error()));
  return executeRestartCmd();
}

// The reload after a single renewal wrote its record's files.
Status reloadAfterWrite() {
  if (auto s = executeRestartCmd(); !s) return s;
  util::printOut("更新证书完成\n");
  return {};
}

Error fetchFailed(const std::string& domain, const Error& e) {
  return Error::wrap(fmt::format("获取域名 {} 的证书信息失败", domain), e);
}

// A single renewal that brought nothing new (a failed or unchanged fetch):
// stale files still get the stored pair and the reload.
Status singleWithoutNewTexts(const db::Certificate& record, const Result<db::Certificate>& fetched) {
  const std::string& domain = record.Domain;
  const bool waiting = !fetched && record.CertSource == kSourcePlaceholder;
  if (waiting)
    colorLine(Color::Yellow, fmt::format("域名 {} 仍在等待流水线签发证书,跳过本次更新\n", domain));
  const bool stale = filesStale(record);
  if (fetched && !stale)
    util::printOut(
        fmt::format("域名 {} 的证书信息未更新（本地内容与服务端一致），无需重新写盘\n", domain));
  Status rewritten = stale ? rewriteStale(record) : Status{};
  if (stale && rewritten) rewritten = reloadAfterWrite();
  if (fetched || waiting) return rewritten;
  Error failed = fetchFailed(domain, fetched.error());
  if (!rewritten) return fail(Error::join({std::move(failed), std::move(rewritten.error())}));
  return fail(std::move(failed));
}

}  // namespace

Status updateCertificateFiles(const db::Certificate& record, DirFlushes* later) {
  util::ExistDir(platform::dirName(record.CertPath));
  util::ExistDir(platform::dirName(record.KeyPath));
  // A certificate file is world-readable: its text holds no key block.
  Status written = util::onlyCertificateBlocks(record.PublicKey);
  if (written) written = writePair(pairFiles(record), later);
  if (!written) {
    const auto* which = written.error().find<PairFailure>();
    const char* what = written.error().has<OwedNotNoted>() ? "证书"
                       : which && which->which == 1        ? "私钥"
                                                           : "公钥";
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
  // Only what every record needs ends the run: the settings and the store.
  if (auto settings = config::GetConfigs(); !settings) return fail(std::move(settings.error()));
  auto records = db::GetAllCertificatesWrapper();
  if (!records) return fail(Error::wrap("获取证书信息失败", records.error()));
  OwedReloadScope owed;
  Tally tally = renewDue(*records, leadDays());
  // A stop before the reload leaves it owed; one during it ends it.
  const platform::CancelToken stop = platform::threadStop();
  Status reloaded =
      stop.cancelled() ? Status{} : owed.settle(tally.written > 0 ? executeRestartCmd() : Status{});
  const bool stopped = stop.cancelled();
  if (tally.written == 0 && tally.failed == 0 && !owed.paid() && !stopped) {
    util::printOut("本次没有需要更新的证书\n");
    return {};
  }
  std::vector<Error> errors;
  if (!reloaded) errors.push_back(std::move(reloaded.error()));
  if (tally.failed > 0) errors.push_back(failedCount(tally.failed, records->size()));
  if (stopped) errors.push_back(stoppedRun());
  if (errors.empty()) {
    util::printOut("更新证书完成\n");
    return {};
  }
  if (errors.size() == 1) return fail(std::move(errors.front()));
  return fail(Error::join(std::move(errors)));
}

namespace {

// One record, without paying a reload owed from before.
Status updateOne(bool force, const db::Certificate& record) {
  const std::string& domain = record.Domain;
  util::printOut(fmt::format("正在更新域名 {} 的证书...\n", domain));
  if (force) {
    util::printOut("（GUI 强制更新模式：跳过过期检查，直接拉取服务端最新证书）\n");
  } else if (int64_t lead = leadDays(), now = platform::unixNow(); !isDue(record, now, lead)) {
    auto stale = writesWhenNotDue(record);
    if (!stale) return fail(std::move(stale.error()));
    if (*stale) {
      if (auto s = rewriteStale(record); !s) return s;
      return reloadAfterWrite();
    }
    util::printOut(fmt::format("域名 {} 的证书未过期，跳过更新（提前续期天数={}，距过期还有 {} 天）\n",
                               domain, lead, daysLeft(record, now)));
    return {};
  }
  auto here = writtenHere(domain);
  if (!here) return fail(std::move(here.error()));
  if (!*here) return ApplyCertForDomain(domain);
  auto fetched = getCertificateInfo(domain, record.CertSource);
  if (!fetched || unchanged(*fetched, record)) return singleWithoutNewTexts(record, fetched);
  if (auto s = writeStoreReload(*fetched, record); !s) return s;
  util::printOut("更新证书完成\n");
  return {};
}

}  // namespace

Status UpdateOneCertificate(bool force, const db::Certificate& record) {
  OwedReloadScope owed;
  return owed.settle(updateOne(force, record));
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
  OwedReloadScope owed;
  // No record to renew: a reload owed from before is still paid.
  if (records->empty()) {
    util::printOut("本地没有证书可更新\n");
    return owed.settle({});
  }
  size_t failed = 0;
  for (const auto& record : *records) {
    if (auto s = updateOne(true, record); !s) {
      ++failed;
      util::printOut(fmt::format("[ERROR] 域名 {}: {}\n", record.Domain, s.error().text()));
    }
  }
  Status done = owed.settle(failed > 0 ? Status(fail(failedCount(failed, records->size()))) : Status{});
  util::printOut("=== 全部更新完成 ===\n");
  return done;
}

}  // namespace korvane::certlist
