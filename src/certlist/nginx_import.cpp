// One import run over nginx configuration files, the local certificate
// reader, and the report of the domains found to the paired server.
#include "certlist/nginx_import.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "activation/client.h"
#include "certlist/cert_texts.h"
#include "certlist/console_manager.h"
#include "certlist/console_text.h"
#include "certlist/pair_writer.h"
#include "certlist/sources.h"
#include "config/store.h"
#include "db/database.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "util/cert_info.h"
#include "util/files.h"
#include "util/trusted_file.h"
#include "util/glob_paths.h"

namespace korvane::certlist {
namespace {

using util::Color;

// Configuration files and certificates are small; a larger file is refused.
constexpr size_t kConfigFileCap = 16 << 20;
constexpr size_t kPemFileCap = 1 << 20;
constexpr int64_t kHttpsPort = 443;

// Guards found. It is held just for a single access and never across file, database or network
// work.
std::mutex foundMu;
std::vector<std::string> found;  // under foundMu

void remember(const std::string& domain) {
  std::lock_guard lock(foundMu);
  found.push_back(domain);
}

// Carries no certificate texts or times; it keeps a domain in the list when neither a source nor
// the local files gave a certificate.
db::Certificate placeholder(const std::string& domain) {
  db::Certificate r;
  r.Domain = domain;
  r.Status = kStatusWaiting;
  r.CertSource = kSourcePlaceholder;
  return r;
}

// Tries the sources first, then the local files, and falls back to a placeholder, so the caller
// gets a record in every case.
db::Certificate recordForNewDomain(const std::string& domain, const std::string& certPath,
                                   const std::string& keyPath) {
  if (auto fetched = getCertificateInfo(domain, "")) return *fetched;
  colorLine(Color::Yellow,
            fmt::format("West/Dunmora 都没有 {} 的证书,改读本地 PEM 文件兜底\n", domain));
  auto local = getCertificateInfoFromLocal(domain, certPath, keyPath);
  if (local) {
    colorLine(Color::Green, fmt::format("从本地 PEM 读到 {} 的证书信息 (NotAfter={})\n", domain,
                                        localDate(local->ExpireTime)));
    return *local;
  }
  colorLine(Color::Yellow,
            fmt::format("本地 PEM 也读不到 {} (path={}),按占位符注册 (等流水线下发证书): {}\n",
                        domain, certPath, local.error().text()));
  return placeholder(domain);
}

void addNewDomain(const std::string& domain, const std::string& certPath,
                  const std::string& keyPath) {
  db::Certificate record = recordForNewDomain(domain, certPath, keyPath);
  // Set after the lookup because getCertificateInfoFromLocal and placeholder leave the paths
  // unset. Whatever a source filled in gives way to the paths nginx uses.
  record.CertPath = certPath;
  record.KeyPath = keyPath;
  if (auto s = db::AddCertificateToDBWrapper(record); !s) {
    util::printOut(fmt::format("保存域名 {} 的证书信息失败: {}\n", domain, s.error().text()));
    return;
  }
  colorLine(Color::Green, fmt::format("域名 {} 的证书信息已保存\n", domain));
}

// Takes a copy of the stored record and changes just its two paths, so the certificate texts,
// status and source are written back as they were read.
void correctPaths(db::Certificate stored, const std::string& certPath,
                  const std::string& keyPath) {
  const std::string& domain = stored.Domain;
  if (stored.CertPath == certPath && stored.KeyPath == keyPath) {
    colorLine(Color::Yellow, fmt::format("域名 {} 的证书信息已存在，无需重复添加\n", domain));
    return;
  }
  // Printed before the assignments below, while stored still holds the old paths.
  colorLine(Color::Cyan, fmt::format("域名 {} 已存在，更新证书路径:\n  cert: {} -> {}\n  key:  {} -> {}\n",
                                     domain, stored.CertPath, certPath, stored.KeyPath, keyPath));
  stored.CertPath = certPath;
  stored.KeyPath = keyPath;
  if (auto s = db::UpdateCertificateInDBWrapper(stored); !s) {
    util::printOut(fmt::format("更新域名 {} 的证书路径失败: {}\n", domain, s.error().text()));
    return;
  }
  colorLine(Color::Green, fmt::format("域名 {} 的证书路径已更新为绝对路径\n", domain));
}

// Handles one block that has a name and both paths. handled belongs to a single file, so a domain
// in two files is processed twice, and the paths from the later file replace the earlier ones.
void handleBlock(const std::string& file, const ServerBlockFacts& facts, size_t number,
                 std::set<std::string>& handled) {
  (void)file;
  const std::string& domain = facts.names.front();
  if (util::isPlaceholderServerName(domain)) {
    colorLine(Color::Yellow,
              fmt::format("跳过 server_name={} (server block #{}, 默认/占位 server_name,非证书目标)\n",
                          domain, number));
    return;
  }
  // insert reports false for a name already seen in this file, so the first complete block wins
  // and a later one cannot overwrite its paths.
  if (!handled.insert(domain).second) {
    colorLine(Color::Yellow,
              fmt::format("跳过 server_name={} (server block #{}, 同一文件已经处理过该域名,避免互相覆盖)\n",
                          domain, number));
    return;
  }
  // Remembered before the database work, so the domain is reported to the server even if its
  // record cannot be saved.
  remember(domain);
  const std::string certPath = resolveNginxCertPath(file, facts.certPath);
  const std::string keyPath = resolveNginxCertPath(file, facts.keyPath);
  colorLine(Color::Cyan,
            fmt::format("找到域名: {}, 证书: {}, 私钥: {}\n", domain, certPath, keyPath));
  auto stored = db::GetCertificateWrapper(domain);
  // A failed lookup and a record with an empty Domain are both treated as a new domain.
  if (!stored || stored->Domain.empty()) addNewDomain(domain, certPath, keyPath);
  else correctPaths(std::move(*stored), certPath, keyPath);
}

}  // namespace

// Returns a copy made under the lock, so the caller can walk it while another import changes
// found.
std::vector<std::string> discoveredDomains() {
  std::lock_guard lock(foundMu);
  return found;
}

void parseNginxConfig(const std::string& file) {
  util::printOut(fmt::format("解析配置文件: {}\n", file));
  // The paths found here are written as root by later renewals: only a file
  // that nobody but the administrators and this agent can change counts.
  auto trusted = util::trustedRealPath(file);
  if (!trusted) {
    colorLine(Color::Yellow, fmt::format("跳过不可信的配置文件: {}\n", trusted.error().text()));
    return;
  }
  // Reads the resolved path that passed the check, not the name given. Relative certificate paths
  // are still resolved from file, the name as given.
  auto read = platform::env().readRegularNoFollow(*trusted, kConfigFileCap);
  if (!read) {
    util::printOut(fmt::format("读取配置文件失败: {}\n", read.error().text()));
    return;
  }
  const std::string* text = &read->second;
  std::set<std::string> handled;
  // Counts every block from zero, including those skipped for lacking a name or path, so "#2" in a
  // message is the third server block of the file.
  size_t number = 0;
  for (const auto& body : extractServerBlocks(*text)) {
    ServerBlockFacts facts = parseServerBlock(body);
    if (!facts.names.empty() && !facts.certPath.empty() && !facts.keyPath.empty())
      handleBlock(file, facts, number, handled);
    ++number;
  }
}

void findNginxConfigs(const std::vector<std::string>& paths) {
  colorLine(Color::Cyan, "正在寻找 Nginx 配置文件...");
  {
    // Cleared at the start so that the upload at the end covers this run alone. The lock is
    // released before parsing, because remember takes the same mutex.
    std::lock_guard lock(foundMu);
    found.clear();
  }
  for (const auto& entry : paths) {
    util::printOut("正在检索目录: " + entry + "\n");
    // Only an entry with "*" is expanded. Any other is parsed if it exists and passed over
    // silently if not, so default locations may be absent.
    if (entry.find('*') != std::string::npos) {
      for (const auto& match : util::globPaths(entry)) parseNginxConfig(match);
    } else if (platform::env().stat(entry)) {
      parseNginxConfig(entry);
    }
  }
  // Runs once after all entries, so the domains of the whole run go out in one report.
  uploadDiscoveredDomainsToServer();
}

Result<db::Certificate> getCertificateInfoFromLocal(const std::string& domain,
                                                    const std::string& certPath,
                                                    const std::string& keyPath) {
  auto pem = platform::env().readFile(certPath, kPemFileCap);
  if (!pem) return fail(Error::wrap(fmt::format("读取证书文件失败 {}", certPath), pem.error()));
  // nginx reads both from one file when the two paths name it.
  std::optional<PairTexts> both;
  // both is filled only when the two paths name one file. The certificate part then replaces the
  // whole text, which keeps the key out of PublicKey.
  if (namesOneFile(certPath, keyPath)) both = splitOneFile(*pem);
  if (both) *pem = both->cert;
  auto cert = util::ParseCertificate(*pem);
  if (!cert)
    return fail(Error::wrapIn("解析本地证书失败: ", cert.error(),
                              fmt::format(" (path={}, len={})", certPath, pem->size())));
  // Parsing is not enough: the whole text must also pass this check before it is stored as
  // PublicKey.
  if (auto only = util::onlyCertificateBlocks(*pem); !only)
    return fail(Error::wrapIn("解析本地证书失败: ", only.error(), fmt::format(" (path={})", certPath)));
  auto key = both ? Result<std::string>(both->key) : platform::env().readFile(keyPath, kPemFileCap);
  // Not fatal, unlike an unreadable certificate: the record is still built, with an empty
  // PrivateKey.
  if (!key)
    util::printOut(fmt::format("私钥文件读取失败 (非致命，PrivateKey 留空): {}: {}\n", keyPath,
                               key.error().text()));
  const Validity v = validityOf(cert->get());
  db::Certificate r;
  r.Domain = domain;
  // The comparison is strict: with notAfter 1000 the certificate still counts as valid at time
  // 1000 and as expired from 1001.
  r.Status = v.notAfter < platform::unixNow() ? "过期" : "有效";
  r.CreateTime = v.notBefore;
  r.ExpireTime = v.notAfter;
  r.PublicKey = *pem;
  r.PrivateKey = key ? *key : "";
  r.CertSource = kSourceLocal;
  return r;
}

// Returns nothing and prints its failures, so a failed report does not undo the import. No
// domains, the off switch or incomplete credentials each end it before a request is made.
void uploadDiscoveredDomainsToServer() {
  const std::vector<std::string> domains = discoveredDomains();
  if (domains.empty()) return;
  // Only the exact value "0" turns the upload off; an unset or unreadable setting leaves it on.
  if (auto off = config::GetConfig("", "site_monitor_auto_upload"); off && *off == "0") {
    colorLine(Color::Yellow, "已禁用 site_monitor_auto_upload,跳过上报到中央监控\n");
    return;
  }
  activation::Credentials creds;
  auto url = config::GetThirdConfig("mirvo", "api_url");
  auto id = config::GetThirdConfig("mirvo", "key_id");
  auto secret = config::GetThirdConfig("mirvo", "key_secret");
  if (!url || !id || !secret || url->empty() || id->empty() || secret->empty()) {
    colorLine(Color::Yellow, fmt::format("agent 还未激活,跳过上报到中央监控 ({} 个域名)\n",
                                         domains.size()));
    return;
  }
  creds = {*url, *id, *secret};
  std::vector<std::string> unique;
  // The set filters repeats while the vector keeps first-seen order: a, b, a is sent as a, b.
  std::set<std::string> seen;
  for (const auto& d : domains)
    if (seen.insert(d).second) unique.push_back(d);
  colorLine(Color::Cyan,
            fmt::format("正在上报 {} 个域名到中央监控 (站点证书监控)...\n", unique.size()));
  // Every domain is reported with port 443, since parseServerBlock does not read listen
  // directives.
  auto reply = activation::PostSiteDiscovery(creds, unique, kHttpsPort);
  if (!reply) {
    colorLine(Color::Red, fmt::format("上报失败: {}\n(可在设置中关闭: site_monitor_auto_upload=0)\n",
                                      reply.error().text()));
    return;
  }
  colorLine(Color::Green,
            fmt::format("中央监控已接收: 新增 {}, 已存在跳过 {}, 失败 {} (共 {})\n", reply->Created,
                        reply->Skipped, reply->Failed, reply->Total));
}

}  // namespace korvane::certlist
