/*
 * Joins a fetched certificate and its chain into one PEM text, checks both for foreign blocks and
 * reads validity dates. The join compares decoded DER, so different PEM line wrapping does not
 * hide a repeated leaf.
 */
#include "certlist/cert_texts.h"

#include <openssl/asn1.h>

#include <ctime>

#include "util/files.h"
#include "util/x509.h"

namespace korvane::certlist {
namespace {

std::string firstCertificateDer(const std::string& pem) {
  for (auto& block : util::pemBlocks(pem))
    if (block.type == "CERTIFICATE") return std::move(block.der);
  return {};
}

int64_t unixOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

Validity validityOf(const X509* cert) {
  return {unixOf(X509_get0_notBefore(cert)), unixOf(X509_get0_notAfter(cert))};
}

Status onlyCertificates(const CertTexts& t) {
  if (auto st = util::onlyCertificateBlocks(t.cert); !st) return st;
  return util::onlyCertificateBlocks(t.chain);
}

std::string fullChain(const CertTexts& t) {
  if (t.chain.empty()) return t.cert;
  std::string leaf = firstCertificateDer(t.cert);
  if (!leaf.empty() && firstCertificateDer(t.chain) == leaf) return t.chain;
  std::string out = t.cert;
  // Without this newline the leaf's END line and the chain's BEGIN line would run together.
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out + t.chain;
}

}  // namespace korvane::certlist
