/*
 * Decides whether writing one record's pair would change a file another record names. The
 * constructor resolves the paths and indexes records by file; allows looks up the writer's files
 * there. In a run, holds must follow each write, so later checks compare against the new pair.
 */
#include "certlist/shared_files.h"

#include <fmt/format.h>

#include <algorithm>

#include "certlist/pair_writer.h"
#include "db/database.h"
#include "util/cert_info.h"
#include "util/x509.h"

namespace korvane::certlist {
namespace {

using Landing = SharedFiles::Landing;

std::vector<Landing> landings(const db::Certificate& record) {
  std::vector<Landing> out;
  for (auto& f : pairFiles(record).files)
    if (!f.path.empty()) out.push_back({fileLandedIn(f.path), f.path, std::move(f.content)});
  return out;
}

// Compared in order: the same two files listed the other way round do not match.
bool sameFiles(const std::vector<Landing>& a, const std::vector<Landing>& b) {
  return std::ranges::equal(a, b, {}, &Landing::file, &Landing::file);
}

bool covers(const std::string& certPem, const std::string& domain) {
  auto leaf = util::ParseCertificate(certPem);
  return leaf && util::certificateCoversHost(leaf->get(), domain);
}

}  // namespace

SharedFiles::SharedFiles(const std::vector<db::Certificate>& records) {
  for (const auto& r : records) {
    Named named{r.ID, r.Domain, landings(r)};
    for (const auto& f : named.files) byFile_[f.file].push_back(records_.size());
    records_.push_back(std::move(named));
  }
}

Status SharedFiles::allows(const db::Certificate& record, bool fetched) const {
  const auto mine = landings(record);
  for (const auto& f : mine) {
    auto named = byFile_.find(f.file);
    if (named == byFile_.end()) continue;
    for (size_t i : named->second) {
      const Named& other = records_[i];
      // The record's own earlier pair never blocks its new one.
      if (other.id == record.ID) continue;
      auto theirs = std::ranges::find(other.files, f.file, &Landing::file);
      if (theirs == other.files.end() || theirs->content == f.content) continue;
      // Say a pair fetched for a.com also covers b.com. When both name the same certificate and
      // key files, it passes; when b.com keeps its key elsewhere, it is refused, as the new
      // certificate would not match that key.
      if (fetched && sameFiles(mine, other.files) && covers(record.PublicKey, other.domain))
        continue;
      return fail(fmt::format("与域名 {} 的记录 (ID {}) 共用文件 {}，两者的证书不同", other.domain,
                              other.id, f.path));
    }
  }
  return {};
}

// Indexed again where the files resolve now: a write may have made the
// folder that decided how a path resolved when the run began.
void SharedFiles::holds(const db::Certificate& record) {
  for (size_t i = 0; i < records_.size(); ++i) {
    Named& named = records_[i];
    if (named.id != record.ID) continue;
    // Needs the old files, so it comes before they are replaced; otherwise stale entries would
    // stay in the index.
    for (const auto& f : named.files) std::erase(byFile_[f.file], i);
    named.files = landings(record);
    for (const auto& f : named.files) byFile_[f.file].push_back(i);
  }
}

// A store that cannot be read refuses the write, since nothing can be compared.
Status sharedFilesAllow(const db::Certificate& record, bool fetched) {
  auto records = db::GetAllCertificatesWrapper();
  if (!records) return fail(Error::wrap("读取证书列表失败", records.error()));
  return SharedFiles(*records).allows(record, fetched);
}

}  // namespace korvane::certlist
