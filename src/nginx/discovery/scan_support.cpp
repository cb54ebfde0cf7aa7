/*
 * Helpers that let the site scan interpret what a configuration names: paths, include arguments,
 * listen addresses and certificate files. Files are read through one bounded reader that resolves
 * links first, and parsing works on the text it returns. Certificate and snippet lookups answer
 * with an empty value when a path, read or parse fails, so a broken certificate does not stop a
 * scan. No state is kept between calls.
 */
#include "nginx/discovery/scan_support.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>

#include "nginx/parse/config_parser.h"
#include "platform/env.h"
#include "util/x509.h"

namespace korvane::nginx {
namespace {

using platform::kPathSep;

constexpr size_t kMaxCertFileBytes = 4 << 20;
constexpr size_t kMaxSnippetBytes = 1 << 20;

// Windows accepts both separators; compare and split on "/" there.
std::string slashed(std::string_view path) {
  std::string out(path);
  if constexpr (kPathSep == '\\') {
    for (char& c : out)
      if (c == '\\') c = '/';
  }
  return out;
}

bool isLowerHex(std::string_view s) {
  // Empty text passes too; isSnippetName checks the length itself.
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// 16 or 32 lower-case hex characters and ".conf".
bool isSnippetName(std::string_view base) {
  constexpr std::string_view kExt = ".conf";
  if (!base.ends_with(kExt)) return false;
  auto stem = base.substr(0, base.size() - kExt.size());
  return (stem.size() == 16 || stem.size() == 32) && isLowerHex(stem);
}

bool isWholeNumber(std::string_view s) {
  // One leading sign is allowed, so "+80" counts as a number here, and listensOnPort80 then
  // rejects it because it is not exactly "80".
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string asn1Text(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, s);
  // A negative length means the conversion failed and nothing was allocated; otherwise the buffer
  // belongs to this function and is freed after the copy.
  if (n < 0) return {};
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// The last common name, as the issuer's name reads it; else the first
// organisation.
std::string issuerName(const X509* cert) {
  const X509_NAME* name = X509_get_issuer_name(cert);
  std::string cn, org;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    // Later common names overwrite earlier ones, while the organisation is taken only once.
    if (nid == NID_commonName) cn = asn1Text(X509_NAME_ENTRY_get_data(e));
    if (nid == NID_organizationName && org.empty()) org = asn1Text(X509_NAME_ENTRY_get_data(e));
  }
  return cn.empty() ? org : cn;
}

}  // namespace

std::string resolveNginxPath(const NginxSettings& s, std::string_view path) {
  if (platform::isAbsolutePath(path)) return cleanPath(path);
  if (!platform::isAbsolutePath(s.Config)) return {};
  return cleanPath(platform::joinPath(platform::dirName(s.Config), path));
}

bool isManagedInclude(std::string_view sitesDir, std::string_view arg) {
  const std::string a = slashed(arg);
  if (!platform::isAbsolutePath(a)) return false;
  // An absolute path contains a separator, so the search cannot come back empty and both substr
  // calls are in range.
  const size_t sep = a.rfind('/');
  return platform::samePathText(std::string_view(a).substr(0, sep), slashed(sitesDir)) &&
         isSnippetName(std::string_view(a).substr(sep + 1));
}

bool listensOnPort80(std::string_view addr) {
  if (addr.starts_with("unix:")) return false;
  // A bare number is a port: "80" matches, "8080" does not.
  if (isWholeNumber(addr)) return addr == "80";
  if (addr.starts_with("[")) {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return false;
    // An address without a port means port 80: "[::]" matches, "[::]:443" does not. The brackets
    // are handled apart because the colons inside them are not port separators.
    if (close + 1 == addr.size()) return true;
    return addr.substr(close + 1) == ":80";
  }
  const size_t colon = addr.rfind(':');
  return colon == std::string_view::npos || addr.substr(colon + 1) == "80";
}

Result<std::string> readResolvedRegularFile(const std::string& path, size_t cap) {
  // Links must be resolved first, as the read itself follows none; a certificate path that is a
  // symbolic link would otherwise fail.
  auto resolved = platform::env().realPath(path);
  if (!resolved) return fail(resolved.error());
  auto read = platform::env().readRegularNoFollow(*resolved, cap);
  if (!read) return fail(read.error());
  return std::move(read->second);
}

CertSummary readCertificateSummary(const std::string& path) {
  if (path.empty() || !platform::isAbsolutePath(path)) return {};
  auto text = readResolvedRegularFile(path, kMaxCertFileBytes);
  if (!text) return {};
  for (const auto& block : util::pemBlocks(*text)) {
    // Other blocks, such as a private key ahead of the certificate, are skipped. The first
    // certificate decides: if it cannot be parsed, later ones are not tried.
    if (block.type != "CERTIFICATE") continue;
    // d2i_X509 advances the pointer it is given, hence a local one.
    const auto* der = reinterpret_cast<const unsigned char*>(block.der.data());
    util::X509Ptr cert(d2i_X509(nullptr, &der, static_cast<long>(block.der.size())));
    std::tm tm{};
    if (!cert || ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) return {};
    // timegm reads the fields as UTC and gives seconds; 86400 becomes 86400000 milliseconds.
    return {static_cast<int64_t>(timegm(&tm)) * 1000, issuerName(cert.get())};
  }
  return {};
}

std::string managedSnippetCertPath(const std::string& snippet) {
  auto text = readResolvedRegularFile(snippet, kMaxSnippetBytes);
  if (!text) return {};
  auto nodes = parseNginx(*text);
  if (!nodes) return {};
  // Only top-level directives with exactly one argument count, and the first of them wins.
  for (const auto& n : *nodes)
    if (n.name == "ssl_certificate" && n.args.size() == 1) return n.args[0];
  return {};
}

}  // namespace korvane::nginx
