/*
 * Builds a readable report on one X.509 certificate and hands it to the output in a single call.
 * ShowCertificateInfo assembles the text from small helpers that turn OpenSSL values into strings.
 * A helper that cannot read its value yields an empty string, or "0" for an algorithm, so one
 * unreadable field does not stop the report. Names, times and the serial number are borrowed from
 * the certificate, while converted or decoded copies are freed by the helper that obtained them.
 */
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "util/cert_info.h"
#include "util/output.h"

namespace korvane::util {
namespace {

struct NamedNid {
  int nid;
  const char* name;
};

// Hash and key names in the familiar short form; an unknown algorithm prints
// as "0".
constexpr NamedNid kSignatureNames[] = {
    {NID_md2WithRSAEncryption, "MD2-RSA"},
    {NID_md5WithRSAEncryption, "MD5-RSA"},
    {NID_sha1WithRSAEncryption, "SHA1-RSA"},
    {NID_sha256WithRSAEncryption, "SHA256-RSA"},
    {NID_sha384WithRSAEncryption, "SHA384-RSA"},
    {NID_sha512WithRSAEncryption, "SHA512-RSA"},
    {NID_dsaWithSHA1, "DSA-SHA1"},
    {NID_dsa_with_SHA256, "DSA-SHA256"},
    {NID_ecdsa_with_SHA1, "ECDSA-SHA1"},
    {NID_ecdsa_with_SHA256, "ECDSA-SHA256"},
    {NID_ecdsa_with_SHA384, "ECDSA-SHA384"},
    {NID_ecdsa_with_SHA512, "ECDSA-SHA512"},
    {NID_ED25519, "Ed25519"},
};
// RSA-PSS is named by the hash in its parameters.
constexpr NamedNid kPssNames[] = {
    {NID_sha256, "SHA256-RSAPSS"}, {NID_sha384, "SHA384-RSAPSS"}, {NID_sha512, "SHA512-RSAPSS"}};
// These name the key's type, not its use: an elliptic-curve key prints as "ECDSA" whatever its
// curve.
constexpr NamedNid kPublicKeyNames[] = {
    {NID_rsaEncryption, "RSA"},
    {NID_dsa, "DSA"},
    {NID_X9_62_id_ecPublicKey, "ECDSA"},
    {NID_ED25519, "Ed25519"},
};

template <size_t N>
std::string lookup(const NamedNid (&table)[N], int nid) {
  for (const auto& e : table)
    if (e.nid == nid) return e.name;
  return "0";
}

std::string signatureAlgorithmName(const X509* cert) {
  int nid = X509_get_signature_nid(cert);
  // RSA-PSS has one identifier for all hashes, so the hash must be read from the signature
  // parameters before a name can be chosen.
  if (nid != NID_rsassaPss) return lookup(kSignatureNames, nid);
  int md = NID_undef;
  if (X509_get_signature_info(const_cast<X509*>(cert), &md, nullptr, nullptr, nullptr) != 1)
    return "0";
  return lookup(kPssNames, md);
}

std::string publicKeyAlgorithmName(const X509* cert) {
  ASN1_OBJECT* alg = nullptr;
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
  // The object put in alg still belongs to the certificate and must not be freed here.
  if (!pub || X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, pub) != 1) return "0";
  return lookup(kPublicKeyNames, OBJ_obj2nid(alg));
}

std::string entryText(const X509_NAME_ENTRY* e) {
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
  unsigned char* utf8 = nullptr;
  // The conversion brings the various ASN.1 string types to UTF-8 in a buffer OpenSSL allocates; a
  // negative length means failure.
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// The first value of a field, or with last set the last one (a later common
// name overrides an earlier one).
std::string nameField(const X509_NAME* name, int nid, bool last) {
  std::string value;
  // Each search starts just after the index it is given, so -1 covers the whole name, and a
  // negative result ends the loop. With common names "a" then "b", last yields "b" and otherwise
  // "a" is returned.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    value = entryText(X509_NAME_get_entry(name, i));
    if (!last) break;
  }
  return value;
}

std::string utcTime(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test has to come first, because ASN1_TIME_to_tm takes a null time to mean the current
  // time.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // tm_year counts from 1900 and tm_mon from zero, so 125 and 0 print as "2025-01".
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string serialDecimal(const X509* cert) {
  // Serial numbers can be up to 20 bytes long, too big for a built-in integer, so the decimal text
  // is made through a BIGNUM.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  if (!bn) return {};
  char* dec = BN_bn2dec(bn);
  std::string out = dec ? dec : "";
  OPENSSL_free(dec);
  BN_free(bn);
  return out;
}

std::vector<std::string> dnsNames(const X509* cert) {
  std::vector<std::string> names;
  // The result is a freshly decoded list that must be freed here; null covers a certificate
  // without the extension as well as one that cannot be decoded.
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!sans) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (gn->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = gn->d.dNSName;
    // The string is copied by its stored length, since ASN.1 strings need not end in a zero byte.
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(sans);
  return names;
}

}  // namespace

void ShowCertificateInfo(const X509* cert) {
  if (!cert) return;
  const X509_NAME* issuer = X509_get_issuer_name(cert);
  std::string out = "\n=============== 证书信息 start cert ===============\n";
  out += fmt::format("组织(O): {} {}\n", nameField(issuer, NID_organizationName, false),
                     nameField(issuer, NID_commonName, true));
  out += fmt::format("通用名称(CN):  {}\n",
                     nameField(X509_get_subject_name(cert), NID_commonName, true));
  out += fmt::format("证书生效时间:  {}\n", utcTime(X509_get0_notBefore(cert)));
  out += fmt::format("证书过期时间:  {}\n", utcTime(X509_get0_notAfter(cert)));
  out += fmt::format("签名算法:  {}\n", signatureAlgorithmName(cert));
  out += fmt::format("密钥算法:  {}\n", publicKeyAlgorithmName(cert));
  out += fmt::format("序列号:  {}\n", serialDecimal(cert));
  // The line is left out altogether when the certificate lists no DNS names.
  if (auto names = dnsNames(cert); !names.empty())
    out += fmt::format("DNS Names: {}\n", fmt::join(names, ","));
  out += "=============== 证书信息 end cert ===============\n\n";
  printOut(out);
}

}  // namespace korvane::util
