/*
 * Hexadecimal text grows one four-bit digit at a time in appendHex, which toHex calls per byte and
 * hexDigest reaches through toHex.
 */
#include "util/hex.h"

#include <openssl/evp.h>

namespace korvane::util {

void appendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Value 0xAF with 2 digits uses shifts 4 and 0, giving "af". More than 8 digits would shift a
  // uint32_t by its full width, which is undefined.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

std::string toHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) appendHex(out, b, 2);
  return out;
}

std::string hexDigest(const EVP_MD* md, std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, md, nullptr) != 1) return {};
  return toHex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace korvane::util
