// Owning handles for OpenSSL objects and the PEM and error helpers shared by
// the certificate checks and the certificate list.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::util {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A read-only BIO over text, which must outlive it; null when text is too large.
BioPtr memBio(std::string_view text);

// The oldest queued OpenSSL reason, or fallback; the queue is left empty.
std::string sslError(std::string_view fallback);

struct PemBlock {
  std::string type;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string der;
};
// Whether the leaf's subject alternative names cover a host name or IP
// literal ("[::1]" too); the subject's common name never counts.
bool certificateCoversHost(X509* leaf, std::string_view host);

// The PEM blocks of text in order, up to the first that does not decode.
std::vector<PemBlock> pemBlocks(std::string_view text);

}  // namespace korvane::util
