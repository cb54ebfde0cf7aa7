// The PKCS#12 file is opened with OpenSSL and the password it was made with:
// every algorithm, iteration count and salt length of either protection, and
// the whole chain; the OS gate picks the protection by Windows build.
#include "iis/pfx.h"

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <ostream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "iis/os_gate.h"
#include "support/cert_factory.h"

namespace korvane::iis {
namespace {

using korvane::testing::makeCA;
using korvane::testing::makeLeaf;

// What protects one part of the file: the scheme (a PBES2 cipher, or a
// PKCS#12 password-based scheme) with its parameters.
struct Pbe {
  // These hold OpenSSL NIDs. Zero means not read or not applicable: the older PKCS#12 schemes name
  // the whole combination in the scheme itself and leave the other three at zero.
  int scheme = 0, kdf = 0, prf = 0, cipher = 0;
  long iterations = 0;
  int saltBytes = 0;
  // Lets one EXPECT_EQ compare a whole protection, so an unexpected value in any field fails the
  // test.
  bool operator==(const Pbe&) const = default;
};

// GoogleTest prints both sides of a failed comparison through this operator instead of as raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Pbe& p) {
  return os << "scheme " << p.scheme << " kdf " << p.kdf << " prf " << p.prf << " cipher " << p.cipher
            << " iterations " << p.iterations << " salt " << p.saltBytes;
}

// Decodes the algorithm parameters by scheme. If they can't be unpacked, the fields read so far
// are returned with the rest at zero, so the caller's comparison fails instead of the test
// crashing.
Pbe readPbe(const X509_ALGOR* alg) {
  Pbe out;
  out.scheme = OBJ_obj2nid(alg->algorithm);
  if (out.scheme != NID_pbes2) {
    // Unpacking allocates a new structure that belongs to this function, so its values are copied
    // out before it is freed.
    auto* pbe = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter));
    if (!pbe) return out;
    out.iterations = ASN1_INTEGER_get(pbe->iter);
    out.saltBytes = pbe->salt->length;
    PBEPARAM_free(pbe);
    return out;
  }
  auto* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
  if (!pbe2) return out;
  out.kdf = OBJ_obj2nid(pbe2->keyfunc->algorithm);
  out.cipher = OBJ_obj2nid(pbe2->encryption->algorithm);
  auto* kdf = static_cast<PBKDF2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
  if (kdf) {
    out.iterations = ASN1_INTEGER_get(kdf->iter);
    // The salt is a choice type in PBKDF2 parameters, so its length is reached through the octet
    // string member.
    out.saltBytes = kdf->salt->value.octet_string->length;
    // The standard's default PRF is HMAC with SHA-1, and DER omits default values. A missing field
    // therefore has to be read as SHA-1 and not as unknown.
    out.prf = kdf->prf ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1;
    PBKDF2PARAM_free(kdf);
  }
  PBE2PARAM_free(pbe2);
  return out;
}

struct ProtectionCase {
  const char* name;
  PFXProtection protection;
  Pbe bags;  // key bag and certificate safe alike
  // NID of the digest behind the file's MAC, which is checked apart from the encryption of the
  // bags.
  int mac;
};

class PfxProtectionTest : public ::testing::TestWithParam<ProtectionCase> {};

// Opens the file three ways: the MAC shows that the password fits, the unpacked safes show how
// each part is protected, and a full parse shows that key, leaf and chain come out again.
TEST_P(PfxProtectionTest, AlgorithmsPasswordAndFullChain) {
  const auto& c = GetParam();
  auto root = makeCA("Root CA");
  auto mid = makeCA("Intermediate CA");
  auto leaf = makeLeaf({"shop.test"}, &mid);
  auto made = createIISPFX("shop.test", leaf.certPem + mid.certPem + root.certPem, leaf.keyPem, c.protection);
  ASSERT_TRUE(made) << made.error().text();
  // 43 characters of URL-safe base64 are what 32 bytes take without padding: 256 bits at 6 bits a
  // character, rounded up.
  EXPECT_TRUE(std::regex_match(made->password, std::regex("^[A-Za-z0-9_-]{43}$"))) << made->password;

  // d2i_PKCS12 moves the pointer it is given past what it has read, so it gets a separate
  // variable.
  const auto* p = reinterpret_cast<const unsigned char*>(made->content.data());
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
      d2i_PKCS12(nullptr, &p, static_cast<long>(made->content.size())), PKCS12_free);
  ASSERT_TRUE(p12);
  EXPECT_EQ(PKCS12_verify_mac(p12.get(), made->password.c_str(), -1), 1);
  // Shows that the MAC really depends on the password.
  EXPECT_NE(PKCS12_verify_mac(p12.get(), "wrong", -1), 1);
  const X509_ALGOR* macAlg = nullptr;
  const ASN1_INTEGER* macIter = nullptr;
  const ASN1_OCTET_STRING* macSalt = nullptr;
  PKCS12_get0_mac(nullptr, &macAlg, &macSalt, &macIter, p12.get());
  const ASN1_OBJECT* macOid = nullptr;
  X509_ALGOR_get0(&macOid, nullptr, nullptr, macAlg);
  EXPECT_EQ(OBJ_obj2nid(macOid), c.mac);
  EXPECT_EQ(ASN1_INTEGER_get(macIter), 2048);
  // The MAC uses the same salt length as the bags, 16 bytes for Aes256 and 8 for Legacy3DES.
  EXPECT_EQ(macSalt->length, c.bags.saltBytes);

  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
  ASSERT_NE(safes, nullptr);
  int keyBags = 0, encryptedSafes = 0;
  for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    // An encrypted safe has to be opened with the password before its bags can be listed. A plain
    // one is listed directly, and a key in it must be protected by its own bag.
    if (PKCS7_type_is_encrypted(safe)) {
      ++encryptedSafes;
      EXPECT_EQ(readPbe(safe->d.encrypted->enc_data->algorithm), c.bags);
      bags = PKCS12_unpack_p7encdata(safe, made->password.c_str(), -1);
    } else {
      bags = PKCS12_unpack_p7data(safe);
    }
    ASSERT_NE(bags, nullptr);
    for (int b = 0; b < sk_PKCS12_SAFEBAG_num(bags); ++b) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, b);
      // A plain key bag would still parse and work, so nothing else in this test would notice an
      // unprotected key.
      EXPECT_NE(PKCS12_SAFEBAG_get_nid(bag), NID_keyBag) << "key in the clear";
      if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
      ++keyBags;
      const X509_ALGOR* alg = nullptr;
      X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
      EXPECT_EQ(readPbe(alg), c.bags);
    }
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  // The comparisons in the loop run only for parts that were found. These counts keep the test
  // from passing on a file where nothing was compared.
  EXPECT_EQ(keyBags, 1);
  EXPECT_EQ(encryptedSafes, 1);

  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  ASSERT_EQ(PKCS12_parse(p12.get(), made->password.c_str(), &key, &cert, &ca), 1);
  EXPECT_EQ(X509_cmp(cert, leaf.cert.get()), 0);
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  std::set<std::string> chain;
  // Collected in a set because the order of the extra certificates doesn't matter. The leaf isn't
  // among them, as PKCS12_parse returns it separately as the match for the key.
  for (int i = 0; i < sk_X509_num(ca); ++i) chain.insert(korvane::testing::certToPem(sk_X509_value(ca, i)));
  EXPECT_EQ(chain, (std::set<std::string>{mid.certPem, root.certPem}));
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(ca, X509_free);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PfxProtectionTest,
    ::testing::Values(
        ProtectionCase{"Aes256", PFXProtection::Aes256,
                       {NID_pbes2, NID_id_pbkdf2, NID_hmacWithSHA256, NID_aes_256_cbc, 2048, 16}, NID_sha256},
        ProtectionCase{"Legacy3DES", PFXProtection::Legacy3DES,
                       {NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 0, 0, 0, 2048, 8}, NID_sha1}),
    [](const auto& p) { return std::string(p.param.name); });

struct BuildCase {
  const char* name;
  platform::WindowsVersion version;
  bool aes;
};

TEST(PfxTest, AesOnlyFromBuild16299) {
  // The rows around the limit are 15063, still refused, and 16299, the first accepted. An unknown
  // version counts as too old, which selects the older protection.
  const BuildCase cases[] = {
      {"Unknown", {0, 0, 0}, false},
      {"Server2012", {6, 2, 9200}, false},
      {"Server2012R2", {6, 3, 9600}, false},
      {"Server2016", {10, 0, 14393}, false},
      {"Windows10_1703", {10, 0, 15063}, false},
      {"Windows10_1709", {10, 0, 16299}, true},
      {"Server2019", {10, 0, 17763}, true},
      {"Server2022", {10, 0, 20348}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(importsAesPFX(c.version), c.aes) << c.name;
}

TEST(PfxTest, ProtectionFollowsTheGate) {
  {
    // The inner scope ends this override before the next one is installed, so the two don't
    // overlap.
    auto gate = iisImportsAesPFXFunc.override([] { return false; });
    EXPECT_EQ(iisPFXProtection(), PFXProtection::Legacy3DES);
  }
  auto gate = iisImportsAesPFXFunc.override([] { return true; });
  EXPECT_EQ(iisPFXProtection(), PFXProtection::Aes256);
}

// Domain, certificate and key are the same in both calls, so a password derived from the input
// would come out equal and fail here.
TEST(PfxTest, EveryFileHasItsOwnPassword) {
  auto leaf = makeLeaf({"shop.test"});
  auto a = createIISPFX("shop.test", leaf.certPem, leaf.keyPem, PFXProtection::Aes256);
  auto b = createIISPFX("shop.test", leaf.certPem, leaf.keyPem, PFXProtection::Aes256);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->password, b->password);
}

// Each row breaks one thing: the certificate doesn't cover the host, the key belongs to another
// certificate, or a block after the valid leaf can't be decoded. The last must refuse the whole
// file and not just leave that block out.
TEST(PfxTest, RefusesWhatCannotBeDeployed) {
  auto leaf = makeLeaf({"shop.test"});
  auto other = makeLeaf({"shop.test"});
  struct Case {
    const char* name;
    std::string domain, chain, key;
  } cases[] = {
      {"OtherHost", "blog.test", leaf.certPem, leaf.keyPem},
      {"KeyOfAnotherCertificate", "shop.test", leaf.certPem, other.keyPem},
      {"BrokenChainCertificate", "shop.test", leaf.certPem + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       leaf.keyPem},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(createIISPFX(c.domain, c.chain, c.key, PFXProtection::Legacy3DES)) << c.name;
}

}  // namespace
}  // namespace korvane::iis
