// The two record tables: the manager's full table and the console menu's
// short one. They show the certificate and key paths, never PEM text.
#include <fmt/format.h>

#include "certlist/console_manager.h"
#include "certlist/sources.h"
#include "db/database.h"
#include "platform/clock.h"
#include "util/console_table.h"
#include "util/local_time.h"
#include "util/output.h"

namespace korvane::certlist {
namespace {

// A record still waiting for its first certificate (a placeholder, or one
// registered before its certificate was issued) has no dates to show.
std::vector<std::string> fullRow(const db::Certificate& r, int64_t now) {
  const std::string id = std::to_string(r.ID);
  if (r.CertSource == kSourcePlaceholder)
    return {id, r.Domain, r.Status, "-", "-", "-", r.CertSource, r.CertPath, r.KeyPath};
  if (r.ExpireTime == 0)
    return {id, r.Domain, kStatusWaiting, "-", "-", "-", r.CertSource, r.CertPath, r.KeyPath};
  return {id,
          r.Domain,
          r.ExpireTime < now ? "过期" : "有效",
          localDate(r.CreateTime),
          localDate(r.ExpireTime),
          daysLeftText(r.ExpireTime, now),
          r.CertSource,
          r.CertPath,
          r.KeyPath};
}

}  // namespace

std::string localDate(int64_t unixSeconds) { return util::formatLocal(unixSeconds, "%Y-%m-%d"); }
std::string localDateTime(int64_t unixSeconds) { return util::formatLocal(unixSeconds, "%Y-%m-%d %H:%M:%S"); }

std::string daysLeftText(int64_t expireUnix, int64_t nowUnix) {
  const double hours = static_cast<double>(expireUnix - nowUnix) / 3600.0;
  return fmt::format("{:.0f}", hours / 24.0);
}

void getCertificates() {
  auto records = db::GetAllCertificatesWrapper();
  if (!records) {
    util::printOut(fmt::format("获取证书信息失败: {}\n", records.error().text()));
    return;
  }
  const int64_t now = platform::unixNow();
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : *records) rows.push_back(fullRow(r, now));
  util::printOut(util::renderTable(
      {"ID", "域名", "状态", "创建时间", "过期时间", "剩余天数", "来源", "公钥", "私钥"}, rows));
}

Status PrintCertTable() {
  auto records = db::GetAllCertificatesWrapper();
  if (!records) return fail(Error::wrap("读取证书列表失败", records.error()));
  if (records->empty()) {
    util::printOut("(本地没有证书)\n");
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : *records)
    rows.push_back({std::to_string(r.ID), r.Domain, r.Status,
                    r.ExpireTime == 0 ? "-" : localDateTime(r.ExpireTime), r.CertPath,
                    r.KeyPath});
  util::printOut(
      util::renderTable({"ID", "域名", "状态", "过期时间", "证书路径", "私钥路径"}, rows));
  return {};
}

}  // namespace korvane::certlist
