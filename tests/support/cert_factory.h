// Test certificates and keys made with OpenSSL: self-signed or issued by a
// test CA, with DNS and IP names, chosen validity and key kind. Times are
// relative to platform::now(), so a test that fixes the clock gets
// certificates that fit it. Any OpenSSL failure aborts the test program.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/x509.h"

namespace korvane::testing {

enum class KeyKind { Rsa2048, EcP256, Ed25519 };

struct CertSpec {
  std::string commonName = "example.test";
  std::string organization;  // subject O; empty: none
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;  // "192.0.2.1", "::1"
  std::chrono::seconds notBeforeOffset{-3600};
  std::chrono::seconds notAfterOffset{std::chrono::hours(24 * 90)};
  KeyKind key = KeyKind::EcP256;
  uint64_t serial = 0;  // 0: random
  bool isCA = false;
};

struct TestCert {
  util::X509Ptr cert;
  util::EvpPkeyPtr key;
  std::string certPem;
  std::string keyPem;  // unencrypted PKCS#8 ("PRIVATE KEY")
  std::string der;

  // certPem followed by the issuer's PEM, as servers hand out chains.
  std::string chainPem(const TestCert& issuer) const { return certPem + issuer.certPem; }
};

enum class KeyFormat {
  Pkcs8,        // "PRIVATE KEY" / "ENCRYPTED PRIVATE KEY"
  Traditional,  // "RSA PRIVATE KEY" / "EC PRIVATE KEY", legacy encryption headers
};

util::EvpPkeyPtr makeKey(KeyKind kind);

// Self-signed when issuer is null, else signed by issuer's key with issuer's
// subject as issuer name.
TestCert makeCert(const CertSpec& want, const TestCert* issuer = nullptr);
TestCert makeCA(std::string commonName = "Korvane Test CA", KeyKind kind = KeyKind::EcP256);
// A leaf for the given DNS names (the first is also the common name),
// issued by issuer or self-signed.
TestCert makeLeaf(const std::vector<std::string>& dnsNames, const TestCert* issuer = nullptr);

std::string certToPem(const X509* cert);
std::string certToDer(const X509* cert);
// Encrypted with AES-256-CBC when passphrase is not empty.
std::string privateKeyPem(EVP_PKEY* key, KeyFormat format = KeyFormat::Pkcs8,
                          std::string_view passphrase = {});
std::string publicKeyPem(EVP_PKEY* key);

}  // namespace korvane::testing
