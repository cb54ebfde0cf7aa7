#include <array>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "util/files.h"

namespace korvane::util {
namespace {

std::string sha256Hex(const void* data, size_t size) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(data, size, md.data(), &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string digestText(std::string_view text) { return sha256Hex(text.data(), text.size()); }

std::string certificateFingerprint(std::string_view der) {
  return sha256Hex(der.data(), der.size());
}

std::string certificateFingerprint(const X509* cert) {
  unsigned char* der = nullptr;
  const int len = cert ? i2d_X509(cert, &der) : -1;
  if (len < 0) return {};
  std::string fp = sha256Hex(der, static_cast<size_t>(len));
  OPENSSL_free(der);
  return fp;
}

}  // namespace korvane::util
