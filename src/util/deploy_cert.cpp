/*
 * Checks that a certificate and private key can be deployed for a domain, and that a chain holds
 * nothing but certificates. validateDeployCertificate collects the certificate blocks, loads the
 * key, parses the first block as the leaf, and then tests the key match, the host name and the
 * validity period in that order. The first failure decides the error returned. On success the
 * caller receives the parsed leaf and owns it.
 */
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "platform/clock.h"
#include "util/files.h"
#include "util/x509.h"

namespace korvane::util {
namespace {

Error mismatch(Error cause) {
  return Error::wrap("certificate/private key mismatch or invalid PEM", std::move(cause));
}

// DER bytes of every CERTIFICATE block, in order; other blocks are skipped.
Result<std::vector<std::string>> certificateBlocks(std::string_view pem) {
  if (pem.size() > INT32_MAX) return fail("certificate input too large");
  std::vector<std::string> ders;
  for (auto& block : pemBlocks(pem))
    if (block.type == "CERTIFICATE") ders.push_back(std::move(block.der));
  // Input with other blocks only, such as a lone private key, ends here too.
  if (ders.empty()) return fail("failed to find any PEM data in certificate input");
  return ders;
}

Result<X509Ptr> parseLeaf(const std::string& der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return fail("x509: malformed certificate: " + sslError("parse error"));
  return cert;
}

// Never prompts: an encrypted key simply fails to load.
int refusePassword(char*, int, int, void*) { return -1; }

Result<EvpPkeyPtr> loadKey(std::string_view pem) {
  if (pem.size() > INT32_MAX) return fail("private key input too large");
  BioPtr bio = memBio(pem);
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassword, nullptr));
  if (!key) return fail(sslError("no private key found"));
  return key;
}

bool withinValidity(const X509* leaf) {
  // Certificate times have whole seconds, so the clock is rounded down before comparing.
  const time_t now = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(platform::now()));
  const int startCmp = ASN1_TIME_cmp_time_t(X509_get0_notBefore(leaf), now);
  const int endCmp = ASN1_TIME_cmp_time_t(X509_get0_notAfter(leaf), now);
  // ASN1_TIME_cmp_time_t returns -2 on error, so exact values are tested; "startCmp <= 0" would
  // accept an unreadable start. The end is exclusive: with notAfter at 12:00:00, 11:59:59 passes
  // and 12:00:00 fails.
  return (startCmp == -1 || startCmp == 0) && endCmp == 1;
}

}  // namespace

Result<X509Ptr> validateDeployCertificate(std::string_view domain, std::string_view certPem,
                                          std::string_view keyPem) {
  // The key pair comes first: a bad key is reported as such even when the
  // leaf is broken too.
  auto blocks = certificateBlocks(certPem);
  if (!blocks) return fail(mismatch(blocks.error()));
  auto key = loadKey(keyPem);
  if (!key) return fail(mismatch(key.error()));
  // The leaf must be the first certificate in the input; later ones are not examined.
  auto leaf = parseLeaf(blocks->front());
  if (!leaf) return fail(leaf.error());
  if (X509_check_private_key(leaf->get(), key->get()) != 1) {
    // The failed check leaves entries in the thread's OpenSSL error queue, where a later call
    // could mistake them for its own.
    ERR_clear_error();
    return fail(mismatch(Error("private key does not match public key")));
  }

  if (!certificateCoversHost(leaf->get(), domain))
    return fail("x509: certificate is not valid for " + std::string(domain));
  if (!withinValidity(leaf->get())) return fail("certificate is outside its validity period");
  return std::move(*leaf);
}

Status onlyCertificateBlocks(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  // Searching for the markers instead of decoding means a block counts even when its body is
  // broken.
  for (size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at + 1)) {
    size_t start = at + kBegin.size();
    size_t end = pem.find("-----", start);
    // A marker without closing dashes gets an empty label and is therefore refused.
    std::string_view label = pem.substr(start, end == std::string_view::npos ? 0 : end - start);
    if (label != "CERTIFICATE")
      return fail(fmt::format("certificate chain holds a {:?} block; only CERTIFICATE blocks are deployed",
                              std::string(label.substr(0, 64))));
  }
  return {};
}

}  // namespace korvane::util
