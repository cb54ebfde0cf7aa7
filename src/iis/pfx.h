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
// The salt length of the PKCS#12 password-based schemes.
inline constexpr int kLegacyPFXSaltBytes = 8;

enum class PFXProtection {
  // PBES2 (PBKDF2-HMAC-SHA256, 16-byte salts, AES-256-CBC) for key and
  // certificates, HMAC-SHA256 for integrity.
  Aes256,
  // pbeWithSHAAnd3-KeyTripleDES-CBC (8-byte salts) for key and
  // certificates, HMAC-SHA1 for integrity: all that Windows imports before
  // build 16299. The file is private, short-lived and under a random
  // password.
  Legacy3DES,
};

// What this system's Windows imports (the OS gate).
PFXProtection iisPFXProtection();

struct iisPFX {
  std::string content;   // DER
  std::string password;  // 43 characters, Base64 URL alphabet
  util::X509Ptr leaf;
};

// 32 bytes of the secure random source, Base64 URL without padding.
Result<std::string> newPFXPassword();

// Checks the certificate for the domain (key pair, host name, validity),
// then encodes key, leaf and every further chain certificate under the
// given protection, 2048 iterations each.
Result<iisPFX> createIISPFX(std::string_view domain, std::string_view chainPem,
                            std::string_view keyPem, PFXProtection protection);

}  // namespace korvane::iis
