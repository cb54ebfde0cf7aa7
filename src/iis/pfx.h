// The PKCS#12 file that carries a certificate to IIS: key, leaf and chain,
// encrypted and integrity-protected under a fresh random password.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "util/x509.h"

namespace korvane::iis {

inline constexpr int kPFXIterations = 2048;
inline constexpr int kPFXSaltBytes = 16;

struct iisPFX {
  std::string content;   // DER
  std::string password;  // 43 characters, Base64 URL alphabet
  util::X509Ptr leaf;
};

// 32 bytes of the secure random source, Base64 URL without padding.
Result<std::string> newPFXPassword();

// Checks the certificate for the domain (key pair, host name, validity),
// then encodes key, leaf and every further chain certificate: PBES2
// (PBKDF2-HMAC-SHA256, 16-byte salts, AES-256-CBC) for key and
// certificates, HMAC-SHA256 for integrity, 2048 iterations each.
Result<iisPFX> createIISPFX(std::string_view domain, std::string_view chainPem,
                            std::string_view keyPem);

}  // namespace korvane::iis
