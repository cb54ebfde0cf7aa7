/*
 * Parses certificate texts into CertInfo records, moves an Inventory to and from JSON, and cuts it
 * down to a size limit. describeCertificate gets the leaf from ParseLeaf and copies its facts out
 * with the small OpenSSL helpers. toJson leaves out optional fields that are empty, zero or false,
 * and inventoryFromJson takes a missing key as the field's default, so the two agree.
 * boundInventory measures the toJson text itself, so a field added there counts towards the limit
 * without further work.
 */
#include "pfsense/inventory.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>

#include "util/files.h"
#include "util/quote.h"
#include "util/strings.h"
#include "util/token.h"
#include "util/trim.h"

namespace korvane::pfsense {
namespace {

using Json = nlohmann::ordered_json;

// The first entry of this kind in the name, as UTF-8; empty when there is none or when it cannot
// be converted, so callers cannot tell the two apart.
std::string nameEntry(const X509_NAME* name, int nid) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

std::vector<std::string> dnsNames(X509* cert) {
  std::vector<std::string> out;
  // Decodes into a new object that this function owns and frees below. Null means there is no
  // usable subjectAltName extension, which gives an empty list, not an error.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type != GEN_DNS) continue;
    const ASN1_STRING* s = g->d.dNSName;
    std::string n = util::trimSpace(std::string_view(
        reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s))));
    std::transform(n.begin(), n.end(), n.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The dot goes before the length and duplicate checks: "Example.COM." becomes "example.com"
    // and is dropped if that name is already listed. The first occurrence keeps its place, so the
    // order is the certificate's.
    if (n.ends_with('.')) n.pop_back();
    if (n.empty() || n.size() > 253) continue;
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
  GENERAL_NAMES_free(names);
  return out;
}

// 0 stands for a time that cannot be read, and toJson then omits the field. The broken-down time
// is UTC, hence timegm and not mktime: 1970-01-02 00:00:00 gives 86400 seconds, so 86400000.
int64_t notAfterMillis(const X509* cert) {
  tm t{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &t) != 1) return 0;
  return static_cast<int64_t>(timegm(&t)) * 1000;
}

Result<util::X509Ptr> parseDer(std::string_view der) {
  // d2i_X509 moves the pointer it is given past what it read, so it gets a local copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  util::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return fail(util::sslError("x509: malformed certificate"));
  return cert;
}

template <class T>
void putIf(Json& j, const char* key, const T& v, bool present) {
  if (present) j[key] = v;
}

}  // namespace

std::string cutBytes(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  // text[end] is the first byte dropped. While it is a continuation byte the cut lies inside a
  // character, so it moves back: "aé" is 61 C3 A9, and with n = 2 the cut goes from A9 to C3 and
  // leaves "a".
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

Result<util::X509Ptr> ParseLeaf(std::string_view text) {
  // Raw DER first: trimming would cut a certificate whose last byte looks like space.
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0x30)
    if (auto cert = parseDer(text)) return cert;
  // From here on the text is PEM, Base64 or DER with space around it. Without a PEM header Base64
  // is tried, and if that fails the trimmed bytes stay as they are; the decoded result may itself
  // be PEM or DER, which the two steps below tell apart.
  std::string bytes = util::trimSpace(text);
  if (bytes.find("-----BEGIN") == std::string::npos)
    if (auto decoded = util::base64Decode(bytes)) bytes = std::move(*decoded);
  // Other blocks, such as a private key, are skipped. The first CERTIFICATE block decides: if it
  // is malformed the result is an error, and later blocks are not tried.
  for (const auto& block : util::pemBlocks(bytes))
    if (block.type == "CERTIFICATE") return parseDer(block.der);
  if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0x30) return parseDer(bytes);
  return fail("no certificate found");
}

Result<std::string> LeafFingerprint(std::string_view text) {
  auto cert = ParseLeaf(text);
  if (!cert) return fail(cert.error());
  return util::certificateFingerprint(cert->get());
}

std::string sha256OfCRT(std::string_view text) {
  if (auto fp = LeafFingerprint(text)) return *fp;
  return util::digestText(text);
}

// Does not fail: when the certificate cannot be parsed, the record still carries refid and
// description, with ParseError set and the certificate's facts left at their defaults.
CertInfo describeCertificate(std::string refid, std::string_view descr, std::string_view type,
                             std::string_view crt) {
  CertInfo c;
  c.RefID = std::move(refid);
  c.Descr = cutBytes(util::trimSpace(descr), 200);
  auto leaf = ParseLeaf(crt);
  if (!leaf) {
    c.ParseError = "Cannot parse certificate";
    return c;
  }
  // Borrowed from leaf, as is the issuer name below; both are valid only while leaf lives.
  X509* cert = leaf->get();
  c.CommonName = cutBytes(nameEntry(X509_get_subject_name(cert), NID_commonName), 253);
  c.DNSNames = dnsNames(cert);
  c.NotAfter = notAfterMillis(cert);
  const X509_NAME* issuer = X509_get_issuer_name(cert);
  std::string issuerName = nameEntry(issuer, NID_commonName);
  if (issuerName.empty()) issuerName = nameEntry(issuer, NID_organizationName);
  c.Issuer = cutBytes(issuerName, 200);
  // X509_check_ca also returns other non-zero values for weaker signs of a CA, such as a
  // self-signed version 1 certificate; only 1, a CA by its basic constraints, counts here. The
  // device's own type "ca" is enough by itself, in any letter case.
  c.IsCA = X509_check_ca(cert) == 1 || util::equalFold(type, "ca");
  c.Fingerprint = util::certificateFingerprint(cert);
  return c;
}

Json toJson(const Inventory& inv) {
  Json j = Json::object();
  putIf(j, "version", inv.Version, !inv.Version.empty());
  j["haproxy"] = inv.HAProxy;
  j["webgui"] = inv.WebGUI;
  Json certs = Json::array();
  for (const auto& c : inv.Certs) certs.push_back(toJson(c));
  j["certs"] = std::move(certs);
  putIf(j, "warnings", inv.Warnings, !inv.Warnings.empty());
  return j;
}

Json toJson(const CertInfo& c) {
  Json e;
  e["refid"] = c.RefID;
  e["descr"] = c.Descr;
  putIf(e, "commonName", c.CommonName, !c.CommonName.empty());
  putIf(e, "dnsNames", c.DNSNames, !c.DNSNames.empty());
  putIf(e, "notAfter", c.NotAfter, c.NotAfter != 0);
  putIf(e, "issuer", c.Issuer, !c.Issuer.empty());
  putIf(e, "isCa", c.IsCA, c.IsCA);
  putIf(e, "fingerprint", c.Fingerprint, !c.Fingerprint.empty());
  putIf(e, "parseError", c.ParseError, !c.ParseError.empty());
  putIf(e, "haproxy", c.HAProxy, !c.HAProxy.empty());
  putIf(e, "webgui", c.WebGUI, c.WebGUI);
  putIf(e, "otherUses", c.OtherUses, !c.OtherUses.empty());
  putIf(e, "blocked", c.Blocked, !c.Blocked.empty());
  return e;
}

namespace {

constexpr size_t kMaxVersionBytes = 64;
constexpr size_t kMaxNameBytes = 253;
constexpr size_t kMaxTextBytes = 200;
constexpr size_t kMaxDNSNames = 250;
constexpr size_t kMaxUses = 64;
constexpr size_t kMaxUseBytes = 64;
constexpr size_t kMaxWarnings = 16;
constexpr size_t kMaxWarningBytes = 900;

// Valid UTF-8 (a byte that starts no character becomes "?"), at most max
// bytes: a name in a certificate need not be UTF-8, and a record that
// cannot be encoded would keep every device's record from being saved.
void bound(std::string& text, size_t max) {
  std::string out;
  std::string_view rest(text);
  // May run past max by part of one character, which cutBytes then removes: with max 2, "aéb"
  // grows to the three bytes of "aé" and ends as "a". The size test tells a bad byte from a
  // genuine U+FFFD in the text, which takes three bytes and is kept.
  while (!rest.empty() && out.size() <= max) {
    auto r = util::decodeRune(rest);
    if (r.code == util::kRuneError && r.size == 1) out += '?';
    else out.append(rest.substr(0, r.size));
    rest.remove_prefix(r.size);
  }
  text = cutBytes(out, max);
}

void boundList(std::vector<std::string>& list, size_t count, size_t bytes) {
  if (list.size() > count) list.resize(count);
  for (auto& item : list) bound(item, bytes);
}

void boundCert(CertInfo& c) {
  bound(c.RefID, kMaxRefIDBytes);
  bound(c.Descr, kMaxTextBytes);
  bound(c.CommonName, kMaxNameBytes);
  boundList(c.DNSNames, kMaxDNSNames, kMaxNameBytes);
  bound(c.Issuer, kMaxTextBytes);
  bound(c.Fingerprint, 64);
  bound(c.ParseError, kMaxTextBytes);
  boundList(c.HAProxy, kMaxUses, kMaxUseBytes);
  boundList(c.OtherUses, kMaxUses, kMaxUseBytes);
  bound(c.Blocked, kMaxWarningBytes);
}

}  // namespace

void boundInventory(Inventory& inv, size_t maxBytes) {
  bound(inv.Version, kMaxVersionBytes);
  boundList(inv.Warnings, kMaxWarnings, kMaxWarningBytes);
  // Must come before boundCert, which would cut the refid to the limit and so hide the excess.
  // Such a certificate is dropped, since a shortened refid would no longer name it, and it is not
  // counted in the warning below.
  std::erase_if(inv.Certs, [](const CertInfo& c) { return c.RefID.size() > kMaxRefIDBytes; });
  const Inventory bare{inv.Version, inv.HAProxy, inv.WebGUI, {}, inv.Warnings};
  size_t used = toJson(bare).dump().size();
  // Room for the warning about what was left out.
  used += 160;
  size_t kept = 0;
  for (auto& c : inv.Certs) {
    // Bounding comes before measuring: the size must be that of the final texts, and dump() throws
    // on invalid UTF-8. The extra byte is the comma between list items.
    boundCert(c);
    used += toJson(c).dump().size() + 1;
    // Stops at the first certificate that does not fit, even if a later one is smaller, so what is
    // kept is always the start of the list.
    if (used > maxBytes || kept == kMaxDeviceCerts) break;
    ++kept;
  }
  if (kept == inv.Certs.size()) return;
  const size_t left = inv.Certs.size() - kept;
  inv.Certs.resize(kept);
  // With the list full, the last warning gives way, so the count stays within kMaxWarnings.
  if (inv.Warnings.size() == kMaxWarnings) inv.Warnings.pop_back();
  inv.Warnings.push_back("Only the first " + std::to_string(kept) + " certificates are kept; " +
                         std::to_string(left) + " more were left out");
}

namespace {

template <class T>
Status read(const nlohmann::json& j, const char* key, T& out) {
  // A missing or null key leaves out untouched, so the default of the struct stands. A value of
  // the wrong type becomes an error that names the key, not an exception.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return fail(std::string("inventory: bad value for \"") + key + "\"");
  }
  return {};
}

}  // namespace

Result<Inventory> inventoryFromJson(const nlohmann::json& j) {
  Inventory inv;
  if (j.is_null()) return inv;
  if (!j.is_object()) return fail("inventory: not an object");
  Status st;
  if (st = read(j, "version", inv.Version); !st) return fail(st.error());
  if (st = read(j, "haproxy", inv.HAProxy); !st) return fail(st.error());
  if (st = read(j, "webgui", inv.WebGUI); !st) return fail(st.error());
  if (st = read(j, "warnings", inv.Warnings); !st) return fail(st.error());
  auto certs = j.find("certs");
  if (certs == j.end() || certs->is_null()) return inv;
  if (!certs->is_array()) return fail("inventory: certs is not a list");
  for (const auto& e : *certs) {
    if (!e.is_object()) return fail("inventory: certificate is not an object");
    CertInfo c;
    // The braces run all the reads, left to right, before the loop looks at the first result; the
    // error returned is therefore the first in this order. A single bad field rejects the whole
    // inventory.
    for (Status s : {read(e, "refid", c.RefID), read(e, "descr", c.Descr),
                     read(e, "commonName", c.CommonName), read(e, "dnsNames", c.DNSNames),
                     read(e, "notAfter", c.NotAfter), read(e, "issuer", c.Issuer),
                     read(e, "isCa", c.IsCA), read(e, "fingerprint", c.Fingerprint),
                     read(e, "parseError", c.ParseError), read(e, "haproxy", c.HAProxy),
                     read(e, "webgui", c.WebGUI), read(e, "otherUses", c.OtherUses),
                     read(e, "blocked", c.Blocked)})
      if (!s) return fail(s.error());
    inv.Certs.push_back(std::move(c));
  }
  return inv;
}

}  // namespace korvane::pfsense
