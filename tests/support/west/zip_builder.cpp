/*
 * Builds a ZIP archive in a libzip memory buffer, closes it so that the bytes get written, and
 * reads them back into a string.
 */
#include "support/west/zip_builder.h"

#include <zip.h>

#include <cstdlib>
#include <cstring>

namespace korvane::testing {

std::string makeZip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!out) std::abort();
  // zip_close() drops the archive's own reference to the buffer. This extra one keeps it alive for
  // reading afterwards, and zip_source_free() below gives it back.
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (!z) std::abort();
  for (const auto& e : entries) {
    if (e.name.ends_with('/')) {
      if (zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8) < 0) std::abort();
      continue;
    }
    // The archive copies the bytes when it is closed; they live until then.
    zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
    if (!src || zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) std::abort();
  }
  if (zip_close(z) != 0) std::abort();
  // The size can be asked only now: closing the archive is what writes the entries into the
  // buffer.
  zip_stat_t st;
  if (zip_source_stat(out, &st) != 0 || zip_source_open(out) != 0) std::abort();
  std::string bytes(st.size, '\0');
  if (zip_source_read(out, bytes.data(), st.size) != static_cast<zip_int64_t>(st.size)) std::abort();
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

}  // namespace korvane::testing
