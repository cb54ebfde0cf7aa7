/*
 * Makes sure a new certificate still covers the names of the one it replaces. oldLeaf reads the
 * old certificate and accepts it only with its matching key, sanNames collects the alternative
 * names, and preserveCertificateNames compares them. The result is the old fingerprint, or an
 * empty string when there is no usable old pair.
 */
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tx/pair_tx.h"
#include "util/files.h"
#include "util/strings.h"
#include "util/x509.h"

namespace korvane::tx {
namespace {

struct SanNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;  // textual form
};

// X509_get_ext_d2i returns a decoded structure that the caller owns, so it has to be freed apart
// from the certificate.
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};

// The length alone tells the address family: 4 bytes for IPv4, 16 for IPv6. Any other length gives
// no text, and sanNames leaves that entry out.
std::optional<std::string> ipText(const ASN1_OCTET_STRING* raw) {
  char buf[INET6_ADDRSTRLEN] = {};
  const int len = ASN1_STRING_length(raw);
  const unsigned char* bytes = ASN1_STRING_get0_data(raw);
  if (len == 4 && inet_ntop(AF_INET, bytes, buf, sizeof buf)) return std::string(buf);
  if (len == 16 && inet_ntop(AF_INET6, bytes, buf, sizeof buf)) return std::string(buf);
  return std::nullopt;
}

SanNames sanNames(X509* cert) {
  SanNames out;
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* s = name->d.dNSName;
      // The length is passed along because an ASN.1 string may contain zero bytes, where a plain C
      // string would end early.
      out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (name->type == GEN_IPADD) {
      if (auto text = ipText(name->d.iPAddress)) out.ips.push_back(std::move(*text));
    }
  }
  return out;
}

// Without a callback OpenSSL would ask for the password on the terminal. Returning -1 makes an
// encrypted key fail to load, so the old pair counts as unreadable.
int refusePassword(char*, int, int, void*) { return -1; }

// The old leaf when the old files form a readable certificate and key pair.
util::X509Ptr oldLeaf(const std::string& certPem, const std::string& keyPem) {
  std::optional<std::string> der;
  for (auto& block : util::pemBlocks(certPem)) {
    // Only the first certificate block is taken as the leaf; the rest of the chain plays no part
    // in the comparison.
    if (block.type == "CERTIFICATE") {
      der = std::move(block.der);
      break;
    }
  }
  if (!der) return nullptr;
  util::BioPtr bio = util::memBio(keyPem);
  if (!bio) return nullptr;
  util::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassword, nullptr));
  auto p = reinterpret_cast<const unsigned char*>(der->data());
  util::X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  const bool pair = key && leaf && X509_check_private_key(leaf.get(), key.get()) == 1;
  // Failed parsing leaves entries in the thread's OpenSSL error queue, where later code could take
  // them for its own.
  ERR_clear_error();
  return pair ? std::move(leaf) : nullptr;
}

}  // namespace

Result<std::string> preserveCertificateNames(const std::string& oldCert, const std::string& oldKey,
                                             X509* newLeaf) {
  util::X509Ptr old = oldLeaf(oldCert, oldKey);
  // Not an error: with no old pair, as on a first deployment, there are no names to keep.
  if (!old) return std::string();
  const SanNames before = sanNames(old.get());
  const SanNames after = sanNames(newLeaf);
  for (const auto& name : before.dns) {
    if (name.starts_with("*.")) {
      // A wildcard needs the same entry in the new certificate, ignoring case. For *.example.com,
      // an entry for a.example.com is not enough.
      if (std::ranges::none_of(after.dns, [&](const auto& n) { return util::equalFold(n, name); }))
        return fail("replacement would drop an existing wildcard: " + name);
    } else if (!util::certificateCoversHost(newLeaf, name)) {
      return fail("replacement would drop an existing certificate name: " + name);
    }
  }
  for (const auto& ip : before.ips)
    if (!util::certificateCoversHost(newLeaf, ip)) return fail("replacement would drop an existing IP SAN");
  return util::certificateFingerprint(old.get());
}

}  // namespace korvane::tx
