/*
 * Decodes padded standard base64 strictly: length and alphabet are checked first, because
 * OpenSSL's block decoder alone tolerates surrounding whitespace.
 */
#include <openssl/evp.h>

#include "util/token.h"

namespace korvane::util {

Result<std::string> base64Decode(std::string_view text) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return fail("illegal base64 data: length");
  // At most two padding signs are counted, so "====" leaves "==" as data and fails the alphabet
  // check.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (text.substr(0, text.size() - pad).find_first_not_of(kAlphabet) != std::string_view::npos)
    return fail("illegal base64 data");
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return fail("illegal base64 data");
  // The decoder counts padding as zero bytes: "TQ==" gives n = 3, and taking off pad = 2 leaves
  // the single byte "M".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace korvane::util
