/*
 * Produces the SHA-256 texts for plain strings and certificates; a parsed certificate is encoded
 * to DER first, so both fingerprint overloads agree on the same bytes.
 */
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "util/files.h"
#include "util/hex.h"

namespace korvane::util {

std::string digestText(std::string_view text) { return hexDigest(EVP_sha256(), text); }

std::string certificateFingerprint(std::string_view der) { return hexDigest(EVP_sha256(), der); }

std::string certificateFingerprint(const X509* cert) {
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself; a null certificate takes the failure path
  // and gives an empty string.
  const int len = cert ? i2d_X509(cert, &der) : -1;
  if (len < 0) return {};
  std::string fp = certificateFingerprint(
      std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return fp;
}

}  // namespace korvane::util
