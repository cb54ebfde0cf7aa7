/*
 * Makes keys and certificates for tests with OpenSSL, and writes them as PEM or DER. makeCA and
 * makeLeaf fill in a CertSpec and hand it to makeCert, which builds the certificate step by step,
 * signs it last and stores the encoded forms beside it. The issuer's certificate gives the issuer
 * name and key identifier, and its key makes the signature; without an issuer the certificate
 * signs itself. A failed OpenSSL call prints its errors and aborts the test program, so callers
 * have no error to handle.
 */
#include "support/cert_factory.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "platform/clock.h"

namespace korvane::testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "cert_factory: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) die(what);
}

using util::BioPtr;

// The pointer leads into the BIO's own buffer, so the bytes are copied out before the caller frees
// the BIO. The length is needed because the buffer does not end in a zero byte.
std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

void addText(X509_NAME* name, const char* field, const std::string& value) {
  // An empty value leaves the field out of the name altogether.
  if (value.empty()) return;
  check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) == 1,
        "X509_NAME_add_entry");
}

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  // X509_add_ext stores a copy, so this one remains ours to free.
  X509_EXTENSION_free(ext);
}

std::string subjectAltNames(const CertSpec& want) {
  std::string out;
  auto add = [&out](const char* kind, const std::string& v) {
    if (!out.empty()) out += ",";
    out += kind;
    out += v;
  };
  for (const auto& d : want.dnsNames) add("DNS:", d);
  for (const auto& ip : want.ipAddresses) add("IP:", ip);
  return out;
}

uint64_t randomSerial() {
  uint64_t v = 0;
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) == 1, "RAND_bytes");
  // The shift clears the top bit and the OR sets the lowest one: 0 becomes 1, and 6 becomes 3.
  return (v >> 1) | 1;  // positive and never zero
}

void setValidity(X509* cert, const CertSpec& want) {
  // The clock is read once for both ends, so the time between them is exactly the difference of
  // the two offsets. It is the platform's clock, the one the code under test can be made to share.
  auto base = platform::now();
  auto at = [&base](std::chrono::seconds off) {
    return std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(base + off));
  };
  check(ASN1_TIME_set(X509_getm_notBefore(cert), at(want.notBeforeOffset)) != nullptr, "notBefore");
  check(ASN1_TIME_set(X509_getm_notAfter(cert), at(want.notAfterOffset)) != nullptr, "notAfter");
}

void addExtensions(X509* cert, const CertSpec& want, X509* issuerCert) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL where to find the keys behind "hash" and "keyid". The subject's
  // public key must therefore be set before the extensions are added.
  X509V3_set_ctx(&ctx, issuerCert, cert, nullptr, nullptr, 0);
  if (want.isCA) {
    addExtension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    addExtension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert, &ctx, NID_ext_key_usage, "serverAuth");
  }
  addExtension(cert, &ctx, NID_subject_key_identifier, "hash");
  // This copies the issuer's subject key identifier, and "always" makes a missing one an error.
  // Certificates made here have it, as it is added above for both kinds. A self-signed certificate
  // goes without this extension.
  if (issuerCert != cert) addExtension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
  if (auto san = subjectAltNames(want); !san.empty())
    addExtension(cert, &ctx, NID_subject_alt_name, san);
}

void sign(X509* cert, EVP_PKEY* key) {
  // Ed25519 does its own hashing, and OpenSSL refuses a separate digest for it, so it gets none.
  // The other kinds sign with SHA-256.
  const EVP_MD* md = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  check(X509_sign(cert, key, md) > 0, "X509_sign");
}

}  // namespace

util::EvpPkeyPtr makeKey(KeyKind kind) {
  EVP_PKEY* key = nullptr;
  switch (kind) {
    case KeyKind::Rsa2048:
      // The function takes variable arguments and reads the RSA size as a size_t. A plain int
      // would not be converted, hence the cast.
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      break;
    case KeyKind::EcP256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyKind::Ed25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  check(key != nullptr, "EVP_PKEY_Q_keygen");
  return util::EvpPkeyPtr(key);
}

// The order counts: the public key is set before the extensions that hash it, and the signature
// comes after everything it covers. A change to the certificate after signing would make the
// signature invalid.
TestCert makeCert(const CertSpec& want, const TestCert* issuer) {
  TestCert out;
  out.key = makeKey(want.key);
  out.cert.reset(X509_new());
  X509* cert = out.cert.get();
  check(cert != nullptr, "X509_new");
  // The stored number is one less than the version, so 2 means version 3, the one that allows
  // extensions.
  check(X509_set_version(cert, 2) == 1, "X509_set_version");
  // A serial of 0 in the spec asks for a random one.
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert),
                                want.serial ? want.serial : randomSerial()) == 1,
        "serial");
  setValidity(cert, want);

  X509_NAME* subject = X509_get_subject_name(cert);
  addText(subject, "O", want.organization);
  addText(subject, "CN", want.commonName);
  X509* issuerCert = issuer ? issuer->cert.get() : cert;
  check(X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)) == 1, "issuer name");
  check(X509_set_pubkey(cert, out.key.get()) == 1, "X509_set_pubkey");

  addExtensions(cert, want, issuerCert);
  sign(cert, issuer ? issuer->key.get() : out.key.get());

  out.certPem = certToPem(cert);
  out.der = certToDer(cert);
  out.keyPem = privateKeyPem(out.key.get());
  return out;
}

TestCert makeCA(std::string commonName, KeyKind kind) {
  CertSpec want;
  want.commonName = std::move(commonName);
  want.organization = "Korvane Test";
  want.key = kind;
  want.isCA = true;
  // 24 * 3650 hours are 3650 days, about ten years.
  want.notAfterOffset = std::chrono::hours(24 * 3650);
  return makeCert(want);
}

// The first name also becomes the common name; with no names it is left as the spec has it.
// Without an issuer the result is self-signed but still marked as no CA.
TestCert makeLeaf(const std::vector<std::string>& dnsNames, const TestCert* issuer) {
  CertSpec want;
  if (!dnsNames.empty()) want.commonName = dnsNames.front();
  want.dnsNames = dnsNames;
  return makeCert(want, issuer);
}

std::string certToPem(const X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  return drain(bio.get());
}

std::string certToDer(const X509* cert) {
  unsigned char* buf = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and it must be freed with
  // OPENSSL_free once the bytes are copied.
  int n = i2d_X509(cert, &buf);
  check(n > 0, "i2d_X509");
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return der;
}

// An empty passphrase writes the key unencrypted; any other encrypts it with AES-256-CBC in either
// format.
std::string privateKeyPem(EVP_PKEY* key, KeyFormat format, std::string_view passphrase) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr, "BIO_new");
  const EVP_CIPHER* cipher = passphrase.empty() ? nullptr : EVP_aes_256_cbc();
  // OpenSSL wants a pointer it may write through, which a string_view does not give, so the
  // passphrase is copied. The copy must live until the key is written.
  std::string pass(passphrase);
  auto* kstr = pass.empty() ? nullptr : reinterpret_cast<unsigned char*>(pass.data());
  int klen = static_cast<int>(pass.size());
  int ok = format == KeyFormat::Pkcs8
               ? PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher,
                                               pass.empty() ? nullptr : pass.data(), klen, nullptr,
                                               nullptr)
               : PEM_write_bio_PrivateKey_traditional(bio.get(), key, cipher, kstr, klen, nullptr,
                                                      nullptr);
  check(ok == 1, "private key PEM");
  return drain(bio.get());
}

std::string publicKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PUBKEY(bio.get(), key) == 1, "PEM_write_bio_PUBKEY");
  return drain(bio.get());
}

}  // namespace korvane::testing
