/*
 * Builds a request token by signing a small JSON record with MD5 over the record and the secret,
 * then encoding record and signature.
 */
#include "util/token.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/clock.h"
#include "util/hex.h"
#include "util/quote.h"

namespace korvane::util {

std::string tokenJson(std::string_view keyId, long long unixSeconds) {
  return fmt::format(R"({{"keyId":{},"t":{},"encrypt":false,"signType":"md5"}})", jsonQuote(keyId),
                     unixSeconds);
}

std::string MD5(std::string_view text) { return hexDigest(EVP_md5(), text); }

std::string base64Encode(std::string_view bytes) {
  // Four characters for each three bytes begun, plus the NUL that EVP_EncodeBlock writes: 5 bytes
  // need 9, and the resize to the returned 8 drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string GetEncodeToken(std::string_view keyId, std::string_view keySecret) {
  // Built once, as the signed and the sent text must match; a second call could fall in the next
  // second.
  std::string json = tokenJson(keyId, platform::unixNow());
  std::string signature = MD5(json + std::string(keySecret));
  return base64Encode(json) + "." + base64Encode(signature);
}

}  // namespace korvane::util
