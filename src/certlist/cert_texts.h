// What one fetch from a certificate source yields.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace korvane::certlist {

struct CertTexts {
  std::string cert;   // the leaf certificate, PEM
  std::string chain;  // the chain text (intermediates, PEM)
  std::string key;    // the private key, PEM
};

// The leaf followed by the chain, as servers must send them; a chain that
// already starts with the leaf is taken as it is.
std::string fullChain(const CertTexts& t);

// A source's reply goes to the world-readable certificate file and the
// stored certificate text: its certificate and chain may hold CERTIFICATE
// blocks only (a private key pasted there would be published).
Status onlyCertificates(const CertTexts& t);

// NotBefore and NotAfter in Unix seconds (0 when unreadable).
struct Validity {
  int64_t notBefore = 0, notAfter = 0;
};
Validity validityOf(const X509* cert);

}  // namespace korvane::certlist
