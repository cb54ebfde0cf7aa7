// Reading the certificate, chain and key entries of a West archive.
#pragma once

#include <string>
#include <string_view>

#include "certlist/cert_texts.h"
#include "platform/error.h"

namespace korvane::certlist {

// Bytes read of one entry at most; an archive entry is a few kilobytes.
inline constexpr size_t kZipEntryLimit = 1 << 20;
// Bytes inflated in all, over the entries that are read.
inline constexpr size_t kZipTotalLimit = 2 << 20;

// The archive in memory. Entries are matched by name ending (case-sensitive,
// folders allowed): the last ".crt" entry is the certificate, the last
// ".pem" the chain and the last ".key" the key, and only those are inflated.
// With debug each entry read is printed, and the text of certificate entries
// with it, never that of a key.
Result<CertTexts> extractCertFiles(std::string_view archive, bool debug);

}  // namespace korvane::certlist
