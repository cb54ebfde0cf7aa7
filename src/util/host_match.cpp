/*
 * Decides whether a certificate names a host. Text that parses as an IP address is left to
 * OpenSSL's address check; anything else is compared with the DNS entries of the subject
 * alternative name extension, and the first that covers it wins. The subject's common name is not
 * consulted for a DNS name.
 */
#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "util/strings.h"
#include "util/x509.h"

namespace korvane::util {
namespace {

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};

// "*" stands for exactly one whole leftmost label, whatever the suffix's
// length: "*.lan" covers "a.lan" but neither "lan" nor "a.b.lan".
bool dnsNameCovers(std::string_view pattern, std::string_view host) {
  if (pattern.empty() || pattern.find('\0') != std::string_view::npos) return false;
  if (!pattern.starts_with("*.")) {
    // Without a leading "*." the name must equal the host, ignoring case; a star elsewhere, as in
    // "a*.lan", matches nothing.
    return pattern.find('*') == std::string_view::npos && equalFold(pattern, host);
  }
  std::string_view suffix = pattern.substr(2);
  if (suffix.empty() || suffix.find('*') != std::string_view::npos) return false;
  size_t dot = host.find('.');
  // The star needs a label to stand for: ".lan" has an empty one and "lan" has no dot.
  if (dot == 0 || dot == std::string_view::npos) return false;
  return equalFold(host.substr(dot + 1), suffix);
}

bool isIPText(const std::string& host) {
  unsigned char addr[16];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 ||
         inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

}  // namespace

bool certificateCoversHost(X509* leaf, std::string_view hostName) {
  std::string host(hostName);
  // An IPv6 host may come in brackets as in a URL, which inet_pton does not accept.
  if (host.size() >= 3 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (isIPText(host)) return X509_check_ip_asc(leaf, host.c_str(), 0) == 1;
  if (host.empty() || host.find('\0') != std::string::npos) return false;
  // The decoded list is a new object owned here; null means no usable extension, and so no match.
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = name->d.dNSName;
    // ASN.1 strings carry a length, so an embedded NUL reaches dnsNameCovers and is refused there.
    std::string_view pattern(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                             static_cast<size_t>(ASN1_STRING_length(s)));
    if (dnsNameCovers(pattern, host)) return true;
  }
  return false;
}

}  // namespace korvane::util
