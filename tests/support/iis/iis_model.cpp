/*
 * Answers JSON requests against an in-memory picture of IIS sites, certificate stores and SNI
 * entries, and changes that picture as requests succeed or fail part-way. operate looks up the
 * named site, builds the "ip:port:host" text and passes both on to the handler for the action,
 * while inventory only reads. create and the deploy branch of onBinding obtain their certificate
 * through importLeaf, which reads a real PKCS#12 file with OpenSSL; remove deletes through
 * removeWithKey. Stores are keyed by upper-case thumbprint, so lookups fold case first. The state
 * that handlers share sits in public members, which toJson and fromJson carry to JSON and back.
 */
#include "support/iis/iis_model.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

namespace korvane::testing {
namespace {

using nlohmann::ordered_json;

// Writes the high four bits, then the low four, so each byte gives two digits (0x0a becomes "0a")
// and a 20-byte SHA-1 gives the 40 digits that thumbprintShaped expects.
std::string hex(const unsigned char* p, size_t n, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += (upper ? up : lo)[p[i] >> 4];
    out += (upper ? up : lo)[p[i] & 15];
  }
  return out;
}

std::string digestHex(const EVP_MD* md, const std::string& data, bool upper) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), buf, &n, md, nullptr);
  return hex(buf, n, upper);
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first: a plain char above 127 may be negative.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool sameText(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

// A missing key and a value of another type both read as empty, so callers check the content and
// need no exception handling.
std::string str(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// As str, with 0 for a missing or non-integer value: a port sent as the string "443" reads as 0
// and fails create's port check.
int64_t num(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// ok in the answer says only whether the script printed JSON or threw. A failed create is
// therefore an answer with ok true whose JSON text holds "ok": false.
IisModelAnswer thrown(std::string message) { return {false, std::move(message)}; }
IisModelAnswer answer(const ordered_json& j) { return {true, j.dump()}; }
// How "create" answers its failure.
IisModelAnswer failedCreate(const std::string& message, bool changed = false, bool imported = false) {
  // importedCert needs both flags, so a failure after finding the certificate already stored
  // reports changed true and importedCert false.
  return answer({{"ok", false}, {"error", message}, {"changed", changed}, {"importedCert", changed && imported}});
}

bool usable(const IisModelCert& c) { return c.hasKey && !c.keyGone; }

// How the script finds a certificate's key: only "the key set does not
// exist" counts as gone; a key it cannot open fails the run.
enum class KeyAccess { None, Usable, Gone, Locked };

// Accepts null so that the result of find can be passed straight in. Gone is tested before Locked:
// a key marked as both counts as gone and does not fail the run.
KeyAccess keyAccess(const IisModelCert* c) {
  if (c == nullptr || !c->hasKey) return KeyAccess::None;
  if (c->keyGone) return KeyAccess::Gone;
  return c->keyLocked ? KeyAccess::Locked : KeyAccess::Usable;
}

// The script deletes a key that CryptoAPI holds (PrivateKey gives its CSP)
// through CryptoAPI, any other through CNG.
bool deletedThroughCng(const IisModelCert& c) { return c.cngKey; }

// What Windows does with that deletion: CNG's delete leaves a CryptoAPI
// container.
bool deletesKey(const IisModelCert& c) { return !c.keyUndeletable && deletedThroughCng(c) == c.cngKey; }

bool thumbprintShaped(const std::string& t) {
  return std::regex_match(t, std::regex("^[0-9A-Fa-f]{40}$"));
}

// Store names are case-sensitive keys in stores, so "webhosting" has to become "WebHosting" before
// a lookup. Other names, "CA" included, give an empty string, which callers treat as no usable
// store.
std::string normalStore(const std::string& s) {
  if (sameText(s, "My")) return "My";
  if (sameText(s, "WebHosting")) return "WebHosting";
  return "";
}

// The pointers lead into site.bindings, and stay valid only until a binding is added to or erased
// from that vector.
std::vector<IisModelBinding*> httpsMatching(IisModelSite& site, const std::string& info) {
  std::vector<IisModelBinding*> out;
  for (auto& b : site.bindings)
    if (b.protocol == "https" && sameText(b.info, info)) out.push_back(&b);
  return out;
}

// Searching from the end skips the colons of an IPv6 address: "[::1]:443:a.example" gives
// "a.example". Without a colon, npos + 1 wraps to 0 and the whole text comes back.
std::string hostOf(const std::string& info) { return info.substr(info.rfind(':') + 1); }

int nidOf(const X509_ALGOR* alg) {
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
  return OBJ_obj2nid(oid);
}

// PBES2 anywhere, or an integrity HMAC other than SHA-1: what Windows
// before build 16299 cannot read.
bool needsNewWindows(PKCS12* p12, const std::string& password) {
  const X509_ALGOR* macAlg = nullptr;
  // macAlg stays null for a file without an integrity MAC, which then cannot count as modern on
  // that ground.
  PKCS12_get0_mac(nullptr, &macAlg, nullptr, nullptr, p12);
  bool modern = macAlg != nullptr && nidOf(macAlg) != NID_sha1;
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  for (int i = 0; safes && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    // The algorithm of an encrypted safe is readable without the password, but its bags are not:
    // with a wrong password bags is null and the loop below is skipped.
    if (PKCS7_type_is_encrypted(safe)) {
      modern = modern || nidOf(safe->d.encrypted->enc_data->algorithm) == NID_pbes2;
      bags = PKCS12_unpack_p7encdata(safe, password.c_str(), -1);
    } else {
      bags = PKCS12_unpack_p7data(safe);
    }
    for (int b = 0; bags && b < sk_PKCS12_SAFEBAG_num(bags); ++b) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, b);
      // A shrouded key bag carries its own encryption, separate from that of the safe around it,
      // so a key under PBES2 inside an unencrypted safe is found only here.
      if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
      const X509_ALGOR* alg = nullptr;
      X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
      modern = modern || nidOf(alg) == NID_pbes2;
    }
    // Frees the bags along with the stack; a null stack, left by a failed unpack, is accepted.
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  return modern;
}

IisModelCert certOf(X509* cert) {
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free once its bytes are copied into the string.
  const int n = i2d_X509(cert, &der);
  struct tm tm {};
  ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm);
  // timegm reads the broken-down time as UTC, which is what ASN1_TIME_to_tm delivers; mktime would
  // shift it by the local zone. The issuer is a fixed text, whatever the certificate names.
  IisModelCert out = modelCertFromDer(std::string(reinterpret_cast<char*>(der), n),
                                      static_cast<int64_t>(timegm(&tm)) * 1000, "Test Issuer");
  OPENSSL_free(der);
  return out;
}

}  // namespace

IisModelCert modelCertFromDer(const std::string& der, int64_t notAfterMs, std::string issuer) {
  // Filled by position, so the order must follow the fields of IisModelCert. The last value sets
  // hasKey; the flags after it keep their default of false.
  return {digestHex(EVP_sha1(), der, true), digestHex(EVP_sha256(), der, false), notAfterMs,
          std::move(issuer), true};
}

void IisModel::addCertificate(const std::string& store, IisModelCert cert) {
  // The key is computed before cert is emptied, because std::move is only a cast and the move
  // happens in the assignment. A certificate with the same thumbprint is replaced whole, flags
  // included.
  stores[store][upper(cert.thumbprint)] = std::move(cert);
}

IisModel IisModel::withSites(std::vector<IisModelSite> s) {
  IisModel m;
  // Only the sites are filled; certificates and SNI entries have to be added to the result
  // separately.
  m.sites = std::move(s);
  return m;
}

// Uses find on both maps, as operator[] would create an empty store on a mere lookup. The pointer
// leads into the map and ends with its entry, so copy what is needed before dropping the
// certificate.
const IisModelCert* IisModel::find(const std::string& store, const std::string& thumbprint) const {
  auto s = stores.find(store);
  if (s == stores.end()) return nullptr;
  auto c = s->second.find(upper(thumbprint));
  return c == s->second.end() ? nullptr : &c->second;
}

// Changes nothing in the model. A missing file, broken data and a wrong password all give an empty
// result without a message, which importLeaf then reports as a missing leaf; only a format too new
// for the build sets refused.
IisModel::Imported IisModel::importPfx(const std::string& path, const std::string& password) const {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())),
                                                       PKCS12_free);
  if (!p12) return {};
  // Tested before the password is, so build 16298 reports a wrong password for a PBES2 file even
  // when the password is right, while 16299 goes on to parse it.
  if (windowsBuild < kModelAesPfxBuild && needsNewWindows(p12.get(), password)) return {kModelWrongPassword, {}, {}};
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  if (PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &ca) != 1) return {};
  Imported out;
  // PKCS12_parse pairs at most one certificate with the key and puts the others into ca, so keyed
  // holds one entry or none.
  if (cert && key) out.keyed.push_back(certOf(cert));
  // sk_X509_num returns -1 for a null stack, so a file without further certificates skips the
  // loop.
  for (int i = 0; i < sk_X509_num(ca); ++i) out.chain.push_back(certOf(sk_X509_value(ca, i)));
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(ca, X509_free);
  return out;
}

// No value returned means success, with leaf and imported filled in. Each refusal comes before the
// first change to a store, so a refused import leaves the model as it was.
std::optional<IisModelAnswer> IisModel::importLeaf(const std::string& store, const ordered_json& req,
                                                   const std::string& thumbprint, IisModelCert& leaf,
                                                   bool& imported) {
  imported = false;
  const Imported got = importPfx(str(req, "pfxPath"), str(req, "password"));
  if (!got.refused.empty()) return thrown(got.refused);
  std::vector<IisModelCert> leaves;
  for (const auto& c : got.keyed)
    if (c.hasKey && sameText(c.thumbprint, thumbprint)) leaves.push_back(c);
  if (leaves.size() != 1) return thrown("Imported PFX did not contain the expected leaf and private key.");
  // Looked up only after the file has passed, so a bad file is refused even when the store already
  // holds a usable copy.
  const IisModelCert* present = find(store, thumbprint);
  if (keyAccess(present) == KeyAccess::Locked) return thrown(kModelKeyLocked);
  // The stored copy wins and keeps its own flags, such as cngKey; the chain is not added either. A
  // stored certificate whose key is absent or gone falls through and is imported afresh.
  if (keyAccess(present) == KeyAccess::Usable) {
    leaf = *present;
    return std::nullopt;
  }
  imported = true;
  for (auto c : got.chain) {
    // certOf marks each certificate as having a key, which is not true of those in the chain.
    c.hasKey = false;
    addCertificate("CA", std::move(c));
  }
  leaf = leaves[0];
  dropCertificate(store, thumbprint);
  addCertificate(store, leaf);
  return std::nullopt;
}

IisModelAnswer IisModel::inventory(const ordered_json& request) const {
  // Comes before the check of the action. passesBeforeFailure is counted down in operate alone, so
  // a failure set for "inventory" applies from the first request.
  if (auto f = failures.find("inventory"); f != failures.end()) return thrown(f->second);
  auto action = request.find("action");
  if (action == request.end() || !action->is_string() || action->get<std::string>() != "inventory")
    return thrown("Unknown local IIS inventory operation.");
  if (!installed) return answer({{"installed", false}});
  ordered_json list = ordered_json::array();
  for (const auto& s : sites) {
    ordered_json bindings = ordered_json::array();
    for (const auto& b : s.bindings) {
      // Bindings of other protocols, such as net.tcp, are left out of the list.
      if (!sameText(b.protocol, "http") && !sameText(b.protocol, "https")) continue;
      // Each entry starts with the full set of fields, so an http binding shows zero flags and no
      // certificate whatever the model holds for it.
      ordered_json e = {{"protocol", b.protocol}, {"bindingInformation", b.info}, {"sslFlags", 0},
                        {"certificateHash", ""}, {"certificateStoreName", ""}, {"certFound", false},
                        {"certNotAfter", 0}, {"certIssuer", ""}};
      if (sameText(b.protocol, "https")) {
        e["sslFlags"] = b.sslFlags;
        e["certificateHash"] = b.hash;
        e["certificateStoreName"] = b.store;
        const std::string store = normalStore(b.store);
        // Only a well-formed hash in one of the two known stores is looked up; otherwise certFound
        // stays false. The store name reported above remains as the binding spells it.
        const IisModelCert* c = thumbprintShaped(b.hash) && !store.empty() ? find(store, b.hash) : nullptr;
        if (c) {
          e["certFound"] = true;
          e["certNotAfter"] = c->notAfterMs;
          e["certIssuer"] = c->issuer;
        }
      }
      bindings.push_back(std::move(e));
    }
    list.push_back({{"name", s.name}, {"id", s.id}, {"state", s.state}, {"physicalPath", s.physicalPath},
                    {"bindings", std::move(bindings)}});
  }
  return answer({{"installed", true}, {"version", version}, {"rewriteInstalled", rewriteInstalled},
                 {"sites", std::move(list)}});
}

IisModelAnswer IisModel::operate(const ordered_json& req) {
  const std::string action = str(req, "action");
  // With a count of 2, the first two requests go on and bring it to 0, and the third and later
  // ones throw. Without a count the failure applies at once. A pass is used up even if the request
  // is then refused for another reason.
  if (auto f = failures.find(action); f != failures.end()) {
    auto pass = passesBeforeFailure.find(action);
    if (pass == passesBeforeFailure.end() || pass->second <= 0) return thrown(f->second);
    --pass->second;
  }
  const std::string siteName = str(req, "site");
  std::vector<IisModelSite*> named;
  for (auto& s : sites)
    if (s.name == siteName) named.push_back(&s);
  // Names are compared with their case, and duplicates are refused just as a missing site is.
  // create reports this inside its JSON, the other actions as a thrown message.
  if (named.size() != 1) {
    const char* message = "Exactly one existing IIS site is required.";
    return action == "create" ? failedCreate(message) : thrown(message);
  }
  std::string ip = str(req, "ip");
  // An IPv6 address gets brackets, as in IIS binding text: "::1" with port 443 and "a.example"
  // becomes "[::1]:443:a.example", while "*" stays as it is.
  if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
  const std::string info = ip + ":" + std::to_string(num(req, "port")) + ":" + str(req, "domain");
  if (action == "create") return create(req, *named[0], info);
  if (action == "remove") return remove(req, *named[0], info);
  if (action == "redirect") return redirect(req, *named[0]);
  if (action == "probe") return probe(req);
  // Unknown actions end up here too and are refused at the end of onBinding, after its binding
  // checks, so a binding error is reported first.
  return onBinding(action, req, *named[0], info);
}

// Up to and including the import, failures report changed as false; those after it report true. A
// new check belongs on the side that matches what has been changed by then.
IisModelAnswer IisModel::create(const ordered_json& req, IisModelSite& site, const std::string& info) {
  if (str(req, "ip") != "*" || num(req, "port") != 443) return failedCreate("New bindings are created only on *:443.");
  const std::string thumb = str(req, "thumbprint");
  if (!thumbprintShaped(thumb)) return failedCreate("Invalid certificate thumbprint.");
  // Goes through the bindings of all sites, since the same host name on another site would clash
  // as well.
  for (auto& s : sites)
    if (!httpsMatching(s, info).empty()) return failedCreate("An https binding for this host name already exists.");
  // An unreadable entry does not stop create, whereas remove counts it as a possible user of the
  // certificate.
  for (const auto& e : sni)
    if (!e.unreadable && e.port == 443 && sameText(e.host, str(req, "domain")))
      return failedCreate("HTTP.sys already has an SNI certificate binding for this host name.");
  if (!createFailsBeforeChange.empty()) return failedCreate(createFailsBeforeChange);
  bool imported = false;
  IisModelCert leaf;
  // The file is checked before anything is persisted.
  if (auto refused = importLeaf("WebHosting", req, thumb, leaf, imported)) return failedCreate(refused->text);
  // The certificate stays in the store with no binding for it; importedCert tells the caller
  // whether this run put it there.
  if (!createFailsAfterImport.empty()) return failedCreate(createFailsAfterImport, true, imported);
  if (!usable(leaf)) return failedCreate(kModelNoKeyRefused, true, imported);
  // The binding and its SNI entry are added together: onBinding needs the first, and remove checks
  // the second to see whether a certificate is still in use.
  site.bindings.push_back({"https", info, 1, leaf.thumbprint, "WebHosting"});
  sni.push_back({str(req, "domain"), 443, leaf.thumbprint, "WebHosting"});
  ordered_json out = {{"ok", true}, {"thumbprint", leaf.thumbprint}};
  if (imported) out["importedCert"] = true;
  return answer(out);
}

IisModelAnswer IisModel::remove(const ordered_json& req, IisModelSite& site, const std::string& info) {
  const std::string thumb = str(req, "thumbprint");
  if (!thumbprintShaped(thumb)) return thrown("Invalid certificate thumbprint.");
  // Only what "create" makes: SNI without Central Certificate Store.
  auto ours = [&](const IisModelBinding& b) {
    // A binding with flags 0 or 3 does not match, so it neither blocks the removal nor is removed.
    return b.protocol == "https" && sameText(b.info, info) && (b.sslFlags & 1) && !(b.sslFlags & 2);
  };
  // Runs through all bindings before any is erased, so a refusal changes nothing. A binding
  // without a hash passes and is removed; finding none at all is no error, so a repeated request
  // still succeeds.
  for (const auto& b : site.bindings)
    if (ours(b) && !b.hash.empty() && !sameText(b.hash, thumb))
      return thrown("The https binding now uses another certificate; refusing to remove it.");
  std::erase_if(site.bindings, ours);
  // Host and thumbprint must both match, so an entry for this host with another certificate stays.
  std::erase_if(sni, [&](const IisModelSni& e) {
    return !e.unreadable && sameText(e.host, hostOf(info)) && sameText(e.thumbprint, thumb);
  });
  auto removeIt = req.find("removeCertificate");
  // Only the JSON value true counts; 1 or "true" leaves the certificate in place.
  if (removeIt != req.end() && removeIt->is_boolean() && removeIt->get<bool>()) {
    // Has to follow the erase above, or this host's own entry would count as a use. An unreadable
    // entry might refer to the certificate, so it keeps it as well; the answer is ok either way.
    const bool used = std::any_of(sni.begin(), sni.end(), [&](const IisModelSni& e) {
      return e.unreadable || sameText(e.thumbprint, thumb);
    });
    // If this fails, the message is thrown although the binding and its SNI entry are already
    // gone.
    if (!used)
      if (auto failed = removeWithKey("WebHosting", thumb)) return *failed;
  }
  return answer({{"ok", true}, {"thumbprint", thumb}});
}

std::optional<IisModelAnswer> IisModel::removeWithKey(const std::string& store, const std::string& thumbprint) {
  auto it = stores[store].find(upper(thumbprint));
  // A certificate that is no longer in the store counts as done.
  if (it == stores[store].end()) return std::nullopt;
  IisModelCert& cert = it->second;
  if (keyAccess(&cert) == KeyAccess::Locked) return thrown(kModelKeyLocked);
  // The key goes first; the certificate only once the key cannot be
  // acquired any more.
  if (keyAccess(&cert) == KeyAccess::Usable && deletesKey(cert)) cert.keyGone = true;
  // Asks again after the deletion: a deleted key now reads as gone, while one marked
  // keyUndeletable still reads as usable and keeps its certificate in the store. A certificate
  // without a key passes straight through.
  if (keyAccess(&cert) == KeyAccess::Usable) return thrown(kModelKeyStillThere);
  dropCertificate(store, thumbprint);
  return std::nullopt;
}

void IisModel::dropCertificate(const std::string& store, const std::string& thumbprint) {
  auto it = stores[store].find(upper(thumbprint));
  if (it == stores[store].end()) return;
  // Both callers arrive here with the key gone or absent, so a new entry in keysLeft shows that a
  // certificate was dropped before its key.
  if (it->second.hasKey && !it->second.keyGone) keysLeft.push_back(upper(thumbprint));
  stores[store].erase(it);
}

IisModelAnswer IisModel::probe(const ordered_json& req) {
  const std::string thumb = str(req, "thumbprint");
  if (!thumbprintShaped(thumb)) return thrown("Invalid certificate thumbprint.");
  // present means more than being in the store: a certificate whose key is absent or gone gives
  // false, and a locked key throws.
  const KeyAccess access = keyAccess(find("WebHosting", thumb));
  if (access == KeyAccess::Locked) return thrown(kModelKeyLocked);
  return answer({{"ok", true}, {"thumbprint", thumb}, {"present", access == KeyAccess::Usable}});
}

IisModelAnswer IisModel::redirect(const ordered_json& req, IisModelSite& site) {
  const std::string rule = str(req, "ruleName");
  // The sixteen hex digits must be lower-case; the same name with upper-case digits is refused.
  if (!std::regex_match(rule, std::regex("^Brisval-HTTPS-[0-9a-f]{16}$"))) return thrown("Invalid redirect rule name.");
  // A new rule goes to the front, since URL Rewrite works through rules in order. One that is
  // already listed keeps its place, so repeating the request changes nothing.
  if (std::find(site.rewriteRules.begin(), site.rewriteRules.end(), rule) == site.rewriteRules.end())
    site.rewriteRules.insert(site.rewriteRules.begin(), rule);
  return answer({{"ok", true}});
}

// Serves inspect, deploy and rollback. The shared checks come first, then those of the action, and
// deploy and rollback meet at the end, where the binding and its SNI entry are set.
IisModelAnswer IisModel::onBinding(const std::string& action, const ordered_json& req, IisModelSite& site,
                                   const std::string& info) {
  auto matching = httpsMatching(site, info);
  if (matching.size() != 1)
    return thrown("Exactly one existing HTTPS binding with the requested host name is required.");
  IisModelBinding& b = *matching[0];
  if (!(b.sslFlags & 1) || (b.sslFlags & 2))
    return thrown("A host-specific SNI binding without Central Certificate Store is required.");
  // A binding left without a certificate takes one by "rollback" alone, from
  // the request's store.
  const bool unbound = b.hash.empty() && action == "rollback";
  // A bound site keeps its own store, so deploy imports into the store already in use, whatever
  // the request says.
  const std::string store = normalStore(unbound ? str(req, "store") : b.store);
  if ((b.hash.empty() && !unbound) || store.empty())
    return thrown("The binding must already use a certificate in LocalMachine/My or LocalMachine/WebHosting.");
  if (!unbound) {
    // Required for deploy too: without the current certificate in the store there would be nothing
    // to roll back to.
    const IisModelCert* current = find(store, b.hash);
    if (!current) return thrown("The original certificate is unavailable for rollback.");
    if (action == "inspect")
      return answer({{"ok", true}, {"thumbprint", upper(b.hash)}, {"fingerprint", current->fingerprint},
                     {"store", store}});
    // Bound already: nothing to undo.
    if (action == "rollback" && sameText(b.hash, str(req, "thumbprint")))
      return answer({{"ok", true}, {"thumbprint", str(req, "thumbprint")}, {"store", store}});
    // An optional guard: an empty value skips it. It stands after the rollback shortcut, so
    // rolling back to the certificate already bound succeeds whatever is expected.
    const std::string expected = str(req, "expectedThumbprint");
    if (!expected.empty() && !sameText(expected, b.hash))
      return thrown("The IIS binding changed outside this transaction.");
  }
  const std::string thumb = str(req, "thumbprint");
  if (action == "deploy") {
    if (!thumbprintShaped(thumb)) return thrown("Invalid certificate thumbprint.");
    IisModelCert leaf;
    bool imported = false;
    if (auto refused = importLeaf(store, req, thumb, leaf, imported)) return *refused;
    if (!usable(leaf)) return thrown(kModelNoKeyRefused);
    // The imported certificate stays in the store while the binding loses hash and store. A later
    // rollback therefore takes the unbound path above and needs the store in its request.
    if (!deployCommitFailure.empty()) {
      b.hash.clear();
      b.store.clear();
      std::erase_if(sni, [&](const IisModelSni& e) { return sameText(e.host, hostOf(info)); });
      return thrown(deployCommitFailure);
    }
  } else if (action == "rollback") {
    if (!thumbprintShaped(thumb)) return thrown("Invalid certificate thumbprint.");
    // rollback imports nothing, so the certificate must still be in the store.
    if (!find(store, thumb)) return thrown("Rollback certificate is no longer available.");
  } else {
    return thrown("Unknown local IIS operation.");
  }
  b.hash = upper(thumb);
  b.store = store;
  auto entry = std::find_if(sni.begin(), sni.end(), [&](const IisModelSni& e) { return sameText(e.host, hostOf(info)); });
  // No entry is left after a failed deploy commit, so rollback creates one with the port of the
  // request. The iterator returned by insert has to be used, as growing the vector can invalidate
  // the old one.
  if (entry == sni.end()) entry = sni.insert(sni.end(), {hostOf(info), num(req, "port"), "", store});
  entry->thumbprint = upper(thumb);
  return answer({{"ok", true}, {"thumbprint", thumb}, {"store", store}});
}

ordered_json IisModel::toJson() const {
  ordered_json j;
  j["installed"] = installed;
  j["version"] = version;
  j["rewriteInstalled"] = rewriteInstalled;
  j["windowsBuild"] = windowsBuild;
  // ordered_json keeps its members in a vector, so adding a key to j can move them all. s, and st
  // and n below, may be used only until the next new key is added to j.
  auto& s = j["sites"] = ordered_json::array();
  for (const auto& site : sites) {
    ordered_json b = ordered_json::array();
    for (const auto& x : site.bindings)
      b.push_back({{"protocol", x.protocol}, {"info", x.info}, {"sslFlags", x.sslFlags}, {"hash", x.hash},
                   {"store", x.store}});
    s.push_back({{"name", site.name}, {"id", site.id}, {"state", site.state},
                 {"physicalPath", site.physicalPath}, {"bindings", b}, {"rewriteRules", site.rewriteRules}});
  }
  auto& st = j["stores"] = ordered_json::object();
  for (const auto& [name, certs] : stores) {
    // The thumbprint is not written as a field: the key of the entry carries it, and fromJson
    // takes it back from there. It must be upper-case, because find looks up the upper-case form.
    auto& m = st[name] = ordered_json::object();
    for (const auto& [t, c] : certs)
      m[t] = {{"fingerprint", c.fingerprint}, {"notAfterMs", c.notAfterMs}, {"issuer", c.issuer},
              {"hasKey", c.hasKey}, {"keyGone", c.keyGone}, {"cngKey", c.cngKey}, {"keyLocked", c.keyLocked},
              {"keyUndeletable", c.keyUndeletable}};
  }
  auto& n = j["sni"] = ordered_json::array();
  for (const auto& e : sni)
    n.push_back({{"host", e.host}, {"port", e.port}, {"thumbprint", e.thumbprint}, {"store", e.store},
                 {"unreadable", e.unreadable}});
  j["failures"] = failures;
  j["passesBeforeFailure"] = passesBeforeFailure;
  j["createFailsBeforeChange"] = createFailsBeforeChange;
  j["createFailsAfterImport"] = createFailsAfterImport;
  j["deployCommitFailure"] = deployCommitFailure;
  j["keysLeft"] = keysLeft;
  return j;
}

// Missing keys take the defaults given here, not the member initialisers: version becomes empty
// instead of "10.0". A key that is present with an unsuitable type throws.
IisModel IisModel::fromJson(const ordered_json& j) {
  IisModel m;
  m.installed = j.value("installed", true);
  m.version = j.value("version", "");
  m.rewriteInstalled = j.value("rewriteInstalled", false);
  m.windowsBuild = j.value("windowsBuild", int64_t{17763});
  for (const auto& s : j.value("sites", ordered_json::array())) {
    IisModelSite site{s.value("name", ""), s.value("id", int64_t{1}), s.value("state", ""),
                      s.value("physicalPath", ""), {}, {}};
    // Read without a default: operator[] on a const object requires the key to exist, so each site
    // must carry "bindings" and "rewriteRules", even if empty, as toJson writes them.
    for (const auto& b : s["bindings"])
      site.bindings.push_back({b.value("protocol", ""), b.value("info", ""), b.value("sslFlags", int64_t{0}),
                               b.value("hash", ""), b.value("store", "")});
    for (const auto& r : s["rewriteRules"]) site.rewriteRules.push_back(r.get<std::string>());
    m.sites.push_back(std::move(site));
  }
  // Named variables are needed because items() only refers to its object: before C++23, a
  // temporary from value() would be destroyed before the loop ran. Loops directly over value() are
  // fine, as the range-for keeps that temporary alive.
  const ordered_json stores = j.value("stores", ordered_json::object());
  const ordered_json failed = j.value("failures", ordered_json::object());
  for (const auto& [name, certs] : stores.items())
    for (const auto& [t, c] : certs.items())
      m.stores[name][t] = {t, c.value("fingerprint", ""), c.value("notAfterMs", int64_t{0}),
                           c.value("issuer", ""), c.value("hasKey", true), c.value("keyGone", false),
                           c.value("cngKey", false), c.value("keyLocked", false), c.value("keyUndeletable", false)};
  for (const auto& e : j.value("sni", ordered_json::array()))
    m.sni.push_back({e.value("host", ""), e.value("port", int64_t{443}), e.value("thumbprint", ""),
                     e.value("store", ""), e.value("unreadable", false)});
  for (const auto& [k, v] : failed.items())
    m.failures[k] = v.get<std::string>();
  // The remaining counts travel with the JSON, so a failure due on the third request still comes
  // then if the model is saved and loaded in between.
  const ordered_json passes = j.value("passesBeforeFailure", ordered_json::object());
  for (const auto& [k, v] : passes.items())
    m.passesBeforeFailure[k] = v.get<int64_t>();
  m.createFailsBeforeChange = j.value("createFailsBeforeChange", "");
  m.createFailsAfterImport = j.value("createFailsAfterImport", "");
  m.deployCommitFailure = j.value("deployCommitFailure", "");
  for (const auto& t : j.value("keysLeft", ordered_json::array())) m.keysLeft.push_back(t.get<std::string>());
  return m;
}

}  // namespace korvane::testing
