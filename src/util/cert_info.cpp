/*
 * Turns PEM text into one parsed X.509 certificate, or into an error that tells empty input,
 * non-PEM text, malformed DER and trailing bytes apart.
 */
#include "util/cert_info.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "util/output.h"
#include "util/quote.h"

namespace korvane::util {
namespace {

constexpr size_t kPrefixBytes = 80;

std::string notPemMessage(std::string_view pem) {
  std::string prefix(pem.substr(0, kPrefixBytes));
  if (pem.size() > kPrefixBytes) prefix += "...";
  return fmt::format("PEM decode failed (len={}, prefix={}) — 看起来不是 PEM 格式", pem.size(),
                     quoteText(prefix));
}

}  // namespace

Result<X509Ptr> ParseCertificate(std::string_view pem) {
  if (pem.empty()) return fail("certificate body is empty (len=0)");
  auto blocks = pemBlocks(pem);
  if (blocks.empty()) return fail(notPemMessage(pem));
  // Only the first block is parsed; later ones, such as the rest of a chain, are ignored.
  const std::string& der = blocks.front().der;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return failWrap("parse certificate", Error(sslError("malformed certificate")));
  // d2i_X509 moves p past what it consumed, so a 1000-byte certificate in a 1002-byte block leaves
  // p two bytes short of end.
  if (p != end) return failWrap("parse certificate", Error("trailing data"));
  return cert;
}

}  // namespace korvane::util
