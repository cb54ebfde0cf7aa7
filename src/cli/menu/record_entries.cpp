// Entries 1 to 6: the local records, listed, added, deleted and renewed.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "agent/ops/certlist.h"
#include "cli/menu/steps.h"
#include "util/local_time.h"
#include "util/output.h"
#include "util/strings.h"
#include "util/trim.h"

namespace korvane::cli {
namespace {

// Numbers the certificates from 1; pickDomain turns the number back into an index, so both must
// keep the list's order.
void printOffer(const std::vector<agent::CertSummary>& list) {
  if (list.empty()) {
    util::printOut("服务端没有可选证书 (列表为空或拉取失败)。可手动输入域名 (autoApply 场景)。\n");
    return;
  }
  util::printOut("服务端可选证书:\n");
  for (size_t i = 0; i < list.size(); ++i) {
    // The stored time is divided by 1000 before it is formatted as a local date. Zero or a
    // negative time counts as unknown and shows no date.
    std::string expiry = list[i].ExpiresTime > 0
                             ? " (到期 " + util::formatLocal(list[i].ExpiresTime / 1000, "%Y-%m-%d") + ")"
                             : "";
    util::printOut(fmt::format("  {}) {}{}\n", i + 1, list[i].Domains, expiry));
  }
  util::printOut("\n");
}

// The domain picked from the server's list or typed; nullopt: cancelled.
std::optional<std::string> pickDomain(MenuInput& in, const std::vector<agent::CertSummary>& list) {
  printOffer(list);
  util::printOut("操作: 输入数字选择, 输入 m 手动输入域名, 输入 c 取消返回主菜单\n");
  for (;;) {
    auto answer = in.readNonEmpty("  > ");
    if (!answer) return std::nullopt;
    // Lowered so that "C" and "M" work too; digits are not affected.
    std::string a = util::lower(*answer);
    if (a == "c") return std::nullopt;
    // End of input at this second prompt also comes back as nullopt and so cancels the whole pick.
    if (a == "m") return in.readNonEmpty("  域名 (如example.com 或 *.example.com): ");
    auto n = parseInteger(a);
    // The lower bound is tested before the cast, because a negative number would turn into a huge
    // size_t. With 3 certificates, "3" picks index 2 and "4" asks again; with an empty list no
    // number fits and only m or c leads on.
    if (n && *n >= 1 && static_cast<size_t>(*n) <= list.size())
      return list[static_cast<size_t>(*n - 1)].Domains;
    util::printOut("  无效输入,请重新选择\n");
  }
}

// Reads all local records and adds the context to a failure, so callers pass the error on without
// wrapping it again.
Result<std::vector<db::Certificate>> records() {
  auto all = agent::certListOps().getAllCertificatesFunc();
  if (!all) return fail(fmt::format("读取证书列表失败: {}", all.error().text()));
  return all;
}

// The pointer refers into the given vector: it is null when no record has the id, and is valid
// only while that vector lives unchanged.
const db::Certificate* findRecord(const std::vector<db::Certificate>& all, int64_t id) {
  auto it = std::find_if(all.begin(), all.end(), [id](const auto& r) { return r.ID == id; });
  return it == all.end() ? nullptr : &*it;
}

// The record the operator names by id; nullopt when there is none to pick or
// input ended.
Result<std::optional<db::Certificate>> pickRecord(MenuInput& in, std::string_view prompt) {
  // There are three outcomes for the caller to keep apart: an error for a failed read, a malformed
  // id or an unknown one; an empty optional for nothing to pick or end of input; or the record.
  auto all = records();
  if (!all) return fail(std::move(all.error()));
  if (all->empty()) {
    util::printOut("(本地没有证书)\n");
    return std::nullopt;
  }
  util::printOut("当前证书:\n");
  for (const auto& r : *all) util::printOut(fmt::format("  {}) {}\n", r.ID, r.Domain));
  auto answer = in.readNonEmpty(prompt);
  if (!answer) return std::nullopt;
  auto id = parseInteger(*answer);
  if (!id) return fail(fmt::format("无效的 ID: {}", *answer));
  const auto* found = findRecord(*all, *id);
  if (!found) return fail(fmt::format("ID {} 不存在", *id));
  // Returns a copy, since the list it was found in ends with this function.
  return *found;
}

// True without a question when the preflight has no warning. Otherwise the operator decides, and
// end of input counts as no, so nothing is written unattended after a warning.
bool reloadPrecheckPasses(MenuInput& in) {
  std::string warning = agent::certListOps().reloadPreflightFunc();
  if (warning.empty()) return true;
  util::printColorLine(util::Color::Yellow, "[Nginx reload 前置检查] " + warning);
  return in.askYesNo("仍要继续? (证书会写盘但 reload 步骤可能失败)", false);
}

// A cancelled step is a success, so the menu loop prints no error for it.
Status cancelled() {
  util::printOut("已取消\n");
  return {};
}

}  // namespace

Status entryListCertificates(MenuInput&) {
  if (auto s = agent::certListOps().printCertTableFunc(); !s) return failWrap("查看证书列表", s.error());
  return {};
}

Status entryAddCertificate(MenuInput& in) {
  util::printOut("正在从服务端拉取证书列表...\n");
  // Stays empty when the fetch fails. pickDomain then says there is nothing to choose from, and
  // the operator can still type a domain, so an unreachable server does not block adding.
  std::vector<agent::CertSummary> list;
  if (auto listed = agent::certListOps().listMirvoCertificatesFunc())
    list = std::move(*listed);
  else
    util::printOut(fmt::format("获取列表失败: {}\n手动输入域名继续 (按 c 取消):\n",
                               listed.error().text()));
  auto domain = pickDomain(in, list);
  if (!domain) return cancelled();
  // Nothing is stored until both paths are read; end of input at either one leaves without a
  // change.
  auto certPath = in.readNonEmpty("  证书路径 (.crt / .pem 绝对路径): ");
  if (!certPath) return {};
  auto keyPath = in.readNonEmpty("  私钥路径 (.key 绝对路径): ");
  if (!keyPath) return {};
  if (auto s = agent::certListOps().addCertificateFunc(*domain, *certPath, *keyPath); !s)
    return failWrap("添加证书失败", s.error());
  util::printColorLine(util::Color::Green, "✓ 已添加 " + *domain);
  return {};
}

// Lists the records, takes an id, shows what will and will not be removed, and deletes only after
// a yes. It does not use pickRecord because an empty answer must cancel here, and the list also
// shows each certificate's path.
Status entryDeleteCertificate(MenuInput& in) {
  auto all = records();
  if (!all) return fail(std::move(all.error()));
  if (all->empty()) {
    util::printOut("(本地没有证书)\n");
    return {};
  }
  util::printOut("当前证书:\n");
  for (const auto& r : *all)
    util::printOut(fmt::format("  {}) {}   {}\n", r.ID, r.Domain, r.CertPath));
  util::printOut("\n");
  // Uses readLine, not readNonEmpty, so that Enter alone gets through as an answer.
  auto line = in.readLine("输入要删除的 ID (或回车取消): ");
  if (!line) return {};
  // Trimmed first, so a line of blanks cancels like an empty one instead of being reported as a
  // bad id.
  std::string answer = util::trimSpace(*line);
  if (answer.empty()) return {};
  auto id = parseInteger(answer);
  if (!id) return fail(fmt::format("无效的 ID: {}", answer));
  // Points into the list read above, which lives to the end of the function, so the later messages
  // and the delete can use it.
  const auto* record = findRecord(*all, *id);
  if (!record) return fail(fmt::format("ID {} 不存在", *id));
  util::printColorLine(util::Color::Yellow,
                       fmt::format("即将从本地数据库删除 {} (ID={})。", record->Domain, record->ID));
  util::printColorLine(util::Color::Yellow,
                       fmt::format("磁盘上的证书文件 {} 和私钥 {} 不会被删除 — 如 nginx 还在用,请勿手动删除它们。",
                                   record->CertPath, record->KeyPath));
  // End of input answers no, so the record is kept.
  if (!in.askYesNo("确定删除吗?", false)) return cancelled();
  if (auto s = agent::certListOps().deleteCertificateFunc(record->ID); !s)
    return failWrap("删除失败", s.error());
  util::printColorLine(util::Color::Green, "✓ 已删除 " + record->Domain);
  return {};
}

Status entryUpdateOne(MenuInput& in) {
  // The result has two layers: the outer one holds an error, the inner optional is empty when
  // nothing was picked. Both must be checked before the double dereference below.
  auto picked = pickRecord(in, "选择要更新的证书 ID: ");
  if (!picked) return fail(std::move(picked.error()));
  if (!*picked) return {};
  if (!reloadPrecheckPasses(in)) return cancelled();
  // The first argument forces the update, as the operator asked for this one certificate.
  if (auto s = agent::certListOps().updateOneCertificateFunc(true, **picked); !s)
    return failWrap("更新失败", s.error());
  return {};
}

// Asks twice at most: once about the rewrite itself, and again only if the reload preflight has a
// warning.
Status entryForceRewrite(MenuInput& in) {
  auto picked = pickRecord(in, "选择要强制重写的证书 ID: ");
  if (!picked) return fail(std::move(picked.error()));
  if (!*picked) return {};
  util::printColorLine(util::Color::Yellow,
                       fmt::format("将从服务端重新拉取 {} 的证书并写盘 + 跑 reload 命令,", (*picked)->Domain));
  util::printColorLine(util::Color::Yellow, "即使本地内容已经一致也照样写。");
  // The order matters: the preflight runs only after a yes, so someone who declines sees no reload
  // warning.
  if (!in.askYesNo("继续?", false) || !reloadPrecheckPasses(in)) return cancelled();
  if (auto s = agent::certListOps().forceRewriteCertificateFunc(**picked); !s)
    return failWrap("强制重写失败", s.error());
  return {};
}

// Has no confirmation of its own: unless the preflight warns, the update starts at once.
Status entryUpdateAll(MenuInput& in) {
  if (!reloadPrecheckPasses(in)) return cancelled();
  if (auto s = agent::certListOps().updateAllCertificatesFunc(); !s)
    return failWrap("更新全部失败", s.error());
  return {};
}

}  // namespace korvane::cli
