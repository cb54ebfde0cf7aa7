/*
 * Packs a certificate, its chain and its private key into a PKCS#12 file under a fresh random
 * password. createIISPFX validates the input, loads the key and the chain, draws the password and
 * hands everything to encode, which returns the DER bytes. The caller gets content, password and
 * leaf together, as the file cannot be opened without that password. iisPFXProtection gives the
 * protection this system can import, and schemeOf turns it into cipher, salt size and MAC digest.
 */
#include "iis/pfx.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "iis/os_gate.h"
#include "util/files.h"

namespace korvane::iis {
namespace {

using util::X509Ptr;

// pop_free releases the elements along with the stack, so whatever has been pushed belongs to the
// stack.
struct BagsFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
};
struct SafesFree {
  void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree>;
using SafesPtr = std::unique_ptr<STACK_OF(PKCS7), SafesFree>;

// Reports the oldest queued error, then empties the queue so that leftovers do not show up in a
// later message.
std::string openSSLError(const char* what) {
  std::string text = what;
  if (unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// The BIO reads the caller's memory without copying it, so text must outlive the BIO.
util::BioPtr memBio(std::string_view text) {
  return util::BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

Result<util::EvpPkeyPtr> loadKey(std::string_view keyPem) {
  auto bio = memBio(keyPem);
  util::EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return fail(openSSLError("cannot load private key"));
  return key;
}

// Every certificate after the first.
Result<std::vector<X509Ptr>> loadChainTail(std::string_view chainPem) {
  auto bio = memBio(chainPem);
  if (!bio) return fail(openSSLError("cannot read certificate chain"));
  std::vector<X509Ptr> all;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) all.emplace_back(x);
  // The loop ends with null both at the end of the input and on a damaged certificate; the last
  // error tells which. "No start line" only means that no further PEM block was found, so it is
  // cleared and not reported.
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) ERR_clear_error();
  else if (last != 0) return fail(openSSLError("cannot parse chain certificate"));
  if (all.empty()) return fail("cannot parse chain certificate: no certificate");
  // The first certificate is the leaf, which encode adds itself. A chain of a leaf and two
  // intermediates returns two, and a lone leaf returns an empty list, which is valid.
  all.erase(all.begin());
  return all;
}

// The same SHA-1 digest of the leaf goes on the leaf's bag and on the key's bag. This shared id is
// how an importer pairs the key with its certificate; the chain certificates carry none.
Status addLocalKeyId(PKCS12_SAFEBAG* bag, X509* leaf) {
  unsigned char id[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(leaf, EVP_sha1(), id, &n) != 1 || PKCS12_add_localkeyid(bag, id, static_cast<int>(n)) != 1)
    return fail(openSSLError("cannot mark PKCS#12 bag"));
  return {};
}

struct Scheme {
  int cipher;  // a PBES2 cipher, or a PKCS#12 password-based scheme
  int saltBytes;
  const EVP_MD* mac;
};

// Cipher, salt size and MAC digest switch together, so that a legacy file has no part that needs
// the newer algorithms. The iteration count is the same for both.
Scheme schemeOf(PFXProtection p) {
  if (p == PFXProtection::Legacy3DES)
    return {NID_pbe_WithSHA1And3_Key_TripleDES_CBC, kLegacyPFXSaltBytes, EVP_sha1()};
  return {NID_aes_256_cbc, kPFXSaltBytes, EVP_sha256()};
}

Result<std::string> encode(EVP_PKEY* key, X509* leaf, const std::vector<X509Ptr>& tail,
                           const std::string& password, const Scheme& scheme) {
  BagsPtr certBags(sk_PKCS12_SAFEBAG_new_null());
  BagsPtr keyBags(sk_PKCS12_SAFEBAG_new_null());
  SafesPtr safes(sk_PKCS7_new_null());
  if (!certBags || !keyBags || !safes) return fail(openSSLError("out of memory"));

  PKCS12_SAFEBAG* leafBag = PKCS12_SAFEBAG_create_cert(leaf);
  if (!leafBag || !sk_PKCS12_SAFEBAG_push(certBags.get(), leafBag)) {
    // Until the push succeeds the bag is still ours to free. The free functions accept null, so
    // this path also covers a failed create. The same pattern repeats for the other bags and safes
    // below.
    PKCS12_SAFEBAG_free(leafBag);
    return fail(openSSLError("cannot add certificate"));
  }
  // The stack holds the pointer itself, so the bag can still be changed after the push.
  if (auto st = addLocalKeyId(leafBag, leaf); !st) return fail(st.error());
  for (const auto& c : tail) {
    PKCS12_SAFEBAG* bag = PKCS12_SAFEBAG_create_cert(c.get());
    if (!bag || !sk_PKCS12_SAFEBAG_push(certBags.get(), bag)) {
      PKCS12_SAFEBAG_free(bag);
      return fail(openSSLError("cannot add chain certificate"));
    }
  }

  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(key),
                                                                             PKCS8_PRIV_KEY_INFO_free);
  if (!p8) return fail(openSSLError("cannot encode private key"));
  // A null salt of a given length is drawn from the random source.
  PKCS12_SAFEBAG* keyBag = PKCS12_SAFEBAG_create_pkcs8_encrypt_ex(
      scheme.cipher, password.c_str(), -1, nullptr, scheme.saltBytes, kPFXIterations, p8.get(), nullptr, nullptr);
  if (!keyBag || !sk_PKCS12_SAFEBAG_push(keyBags.get(), keyBag)) {
    PKCS12_SAFEBAG_free(keyBag);
    return fail(openSSLError("cannot encrypt private key"));
  }
  if (auto st = addLocalKeyId(keyBag, leaf); !st) return fail(st.error());

  // A length of -1 makes OpenSSL measure the password up to its terminating zero, which works
  // because newPFXPassword uses only printable characters.
  PKCS7* certSafe = PKCS12_pack_p7encdata_ex(scheme.cipher, password.c_str(), -1, nullptr, scheme.saltBytes,
                                             kPFXIterations, certBags.get(), nullptr, nullptr);
  if (!certSafe || !sk_PKCS7_push(safes.get(), certSafe)) {
    PKCS7_free(certSafe);
    return fail(openSSLError("cannot encrypt certificates"));
  }
  // This safe is packed without encryption of its own, because the key inside its bag is already
  // encrypted.
  PKCS7* keySafe = PKCS12_pack_p7data(keyBags.get());
  if (!keySafe || !sk_PKCS7_push(safes.get(), keySafe)) {
    PKCS7_free(keySafe);
    return fail(openSSLError("cannot pack private key"));
  }

  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(PKCS12_init(NID_pkcs7_data), PKCS12_free);
  if (!p12 || PKCS12_pack_authsafes(p12.get(), safes.get()) != 1)
    return fail(openSSLError("cannot build PKCS#12"));
  // The MAC is computed over the packed safes, so it has to come after PKCS12_pack_authsafes.
  if (PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, scheme.saltBytes, kPFXIterations, scheme.mac) != 1)
    return fail(openSSLError("cannot protect PKCS#12"));
  unsigned char* der = nullptr;
  // With a null der OpenSSL allocates the buffer, which is copied and then freed with
  // OPENSSL_free.
  const int n = i2d_PKCS12(p12.get(), &der);
  if (n <= 0) return fail(openSSLError("cannot encode PKCS#12"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

Result<std::string> newPFXPassword() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return fail("secure random source unavailable");
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  // Writes the random bytes six bits at a time. A first byte of 0xFF gives index 63, "_", and
  // leaves two bits for the next round. The 32 bytes are 256 bits: 42 full characters use 252, and
  // the last 4 bits, padded with two zeros, make the 43rd. Bits already used stay in the upper
  // part of the variable and are masked off by 63.
  for (unsigned char b : raw) {
    bits = (bits << 8) | b;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kAlphabet[(bits >> held) & 63];
    }
  }
  if (held > 0) out += kAlphabet[(bits << (6 - held)) & 63];
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is not
  // read again.
  OPENSSL_cleanse(raw, sizeof raw);
  return out;
}

PFXProtection iisPFXProtection() {
  return iisImportsAesPFXFunc() ? PFXProtection::Aes256 : PFXProtection::Legacy3DES;
}

// chainPem must begin with the leaf, since loadChainTail drops the first certificate whatever it
// is.
Result<iisPFX> createIISPFX(std::string_view domain, std::string_view chainPem, std::string_view keyPem,
                            PFXProtection protection) {
  auto leaf = util::validateDeployCertificate(domain, chainPem, keyPem);
  if (!leaf) return fail(leaf.error());
  auto key = loadKey(keyPem);
  if (!key) return fail(key.error());
  if (X509_check_private_key(leaf->get(), key->get()) != 1)
    return fail(openSSLError("certificate and private key do not match"));
  auto tail = loadChainTail(chainPem);
  if (!tail) return fail(tail.error());
  auto password = newPFXPassword();
  if (!password) return fail(password.error());
  auto content = encode(key->get(), leaf->get(), *tail, *password, schemeOf(protection));
  if (!content) return fail(content.error());
  // The leaf is moved out last, because encode only borrows its pointer.
  return iisPFX{std::move(*content), std::move(*password), std::move(*leaf)};
}

}  // namespace korvane::iis
