/*
 * Picks the certificate, chain and key out of a ZIP archive held in memory, using libzip. A first
 * pass looks only at entry names, from the end backwards, and notes which entry fills which field;
 * a second pass inflates just those entries under a per-entry and a total limit. A kind that is
 * absent leaves its field empty and is not an error.
 */
#include "certlist/zip_extract.h"

#include <zip.h>

#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "util/output.h"

namespace korvane::certlist {
namespace {

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The text is copied before zip_error_fini, which frees the string that libzip returned.
std::string zipErrorText(zip_error_t* e) {
  std::string text = zip_error_strerror(e);
  zip_error_fini(e);
  return text;
}

// The declared size is checked before the buffer is allocated, so a huge claim costs no memory. A
// read that yields fewer bytes than declared is a failure, not a shorter text.
Result<std::string> readEntry(zip_t* z, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    return fail(fmt::format("打开ZIP内文件失败: {}", zip_strerror(z)));
  if (st.size > kZipEntryLimit)
    return fail(fmt::format("读取文件内容失败: {} is larger than {} bytes", st.name, kZipEntryLimit));
  std::unique_ptr<zip_file_t, ZipFileClose> f(zip_fopen_index(z, index, 0));
  if (!f) return fail(fmt::format("打开ZIP内文件失败: {}", zip_strerror(z)));
  std::string content(st.size, '\0');
  zip_int64_t n = zip_fread(f.get(), content.data(), content.size());
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size)
    return fail(fmt::format("读取文件内容失败: {}", zip_file_strerror(f.get())));
  return content;
}

std::string* slotFor(CertTexts& out, std::string_view name) {
  if (name.ends_with(".crt")) return &out.cert;
  if (name.ends_with(".pem")) return &out.chain;
  if (name.ends_with(".key")) return &out.key;
  return nullptr;
}

}  // namespace

Result<CertTexts> extractCertFiles(std::string_view archive, bool debug) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 means libzip neither copies nor frees the bytes, so the archive view must stay valid
  // until z is gone.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!src) return fail(fmt::format("打开ZIP文件失败: {}", zipErrorText(&error)));
  std::unique_ptr<zip_t, ZipDiscard> z(zip_open_from_source(src, ZIP_RDONLY, &error));
  if (!z) {
    // zip_open_from_source takes over the source only on success; after a failure it is still ours
    // to free.
    zip_source_free(src);
    return fail(fmt::format("打开ZIP文件失败: {}", zipErrorText(&error)));
  }
  zip_error_fini(&error);

  // The last entry of each kind wins, so the archive is searched from its
  // end and only the entries that decide are inflated: an archive of
  // thousands of entries costs a walk over its names.
  CertTexts out;
  std::map<zip_uint64_t, std::string*> chosen;
  std::set<std::string*> taken;
  // The index is signed so that an empty archive starts at -1 and skips the loop. With a.crt,
  // b.key, b.crt, b.pem the walk takes entries 3, 2 and 1, then stops with three kinds and never
  // looks at a.crt.
  for (zip_int64_t i = zip_get_num_entries(z.get(), 0) - 1; i >= 0 && taken.size() < 3; --i) {
    const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
    std::string* slot = name ? slotFor(out, name) : nullptr;
    if (slot && taken.insert(slot).second) chosen[static_cast<zip_uint64_t>(i)] = slot;
  }
  size_t total = 0;
  for (const auto& [index, slot] : chosen) {
    auto content = readEntry(z.get(), index);
    if (!content) return fail(std::move(content.error()));
    total += content->size();
    // Two entries of 1048576 bytes just fit the total of 2097152; a third non-empty one exceeds it
    // although it passes its own limit.
    if (total > kZipTotalLimit)
      return fail(fmt::format("读取文件内容失败: 证书文件合计超过 {} 字节", kZipTotalLimit));
    if (debug) {
      std::string_view name = zip_get_name(z.get(), index, 0);
      util::printOut(fmt::format("找到证书文件: {} (大小: {} 字节)\n", name, content->size()));
      if (slot != &out.key) util::printOut(fmt::format("证书内容 {}\n", *content));
    }
    *slot = std::move(*content);
  }
  return out;
}

}  // namespace korvane::certlist
