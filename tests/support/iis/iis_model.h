// A model of one host's IIS for tests: sites with their bindings, the
// LocalMachine "My", "WebHosting" and intermediate "CA" certificate stores,
// the HTTP.sys SNI table and the URL Rewrite rules, on a Windows build that
// decides which PKCS#12 files import. It answers the inventory and the
// operations requests as the two scripts do, with their checks in their
// order and their messages, and can be told to fail an action. It is used in
// process behind the IIS operations and, saved as JSON, by the fake
// powershell.exe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::testing {

struct IisModelCert {
  std::string thumbprint;   // upper-case hexadecimal SHA-1 of the DER
  std::string fingerprint;  // lower-case hexadecimal SHA-256 of the DER
  int64_t notAfterMs = 0;
  std::string issuer;
  bool hasKey = true;   // HasPrivateKey: a key is referenced
  bool keyGone = false; // referenced, but its key set does not exist
  // Where the key lives: a CryptoAPI container (a PKCS#12 file without a
  // provider name puts an RSA key there), which CNG opens but does not
  // delete, or a CNG key.
  bool cngKey = false;
  bool keyLocked = false;      // there, but cannot be opened (access list, key isolation)
  bool keyUndeletable = false; // still there after its deletion
};

struct IisModelBinding {
  std::string protocol = "http";
  std::string info;  // "IP:port:host"
  int64_t sslFlags = 0;
  std::string hash;  // upper-case thumbprint; empty: none
  std::string store;
};

struct IisModelSite {
  std::string name;
  int64_t id = 1;
  std::string state = "Started";
  std::string physicalPath;
  std::vector<IisModelBinding> bindings;
  std::vector<std::string> rewriteRules;  // names, in order
};

struct IisModelSni {
  std::string host;
  int64_t port = 443;
  std::string thumbprint, store;
  bool unreadable = false;  // a foreign entry the script cannot read
};

// Windows imports AES-256 (PBES2) PKCS#12 files from this build on; before
// it only the SHA-1 password-based schemes with an HMAC-SHA1.
inline constexpr int64_t kModelAesPfxBuild = 16299;
inline constexpr const char* kModelWrongPassword =
    "Exception calling \"Import\" with \"3\" argument(s): \"The specified network password is not correct.\"";
// HTTP.sys refuses a certificate whose private key cannot be acquired (error
// 1312), and the commit fails.
// A key that is there but cannot be opened, and one that outlived its
// deletion: the run fails and the certificate stays.
inline constexpr const char* kModelKeyLocked =
    "The private key of the certificate cannot be acquired: Access is denied.";
inline constexpr const char* kModelKeyStillThere = "The private key of the certificate is still there after its deletion.";
inline constexpr const char* kModelNoKeyRefused =
    "Exception calling \"CommitChanges\" with \"0\" argument(s): \"A specified logon session does not exist. It "
    "may already have been terminated. (Exception from HRESULT: 0x80070520)\"";


// Where an answer comes from: the JSON line, or the message the script
// throws.
struct IisModelAnswer {
  bool ok = true;
  std::string text;
};

class IisModel {
 public:
  bool installed = true;
  std::string version = "10.0";
  bool rewriteInstalled = false;
  int64_t windowsBuild = 17763;  // Windows Server 2019
  std::vector<IisModelSite> sites;
  std::map<std::string, std::map<std::string, IisModelCert>> stores;  // "My"/"WebHosting"
  std::vector<IisModelSni> sni;
  // action ("inventory", "deploy", ...) -> message thrown instead of acting
  std::map<std::string, std::string> failures;
  // action -> how many of its requests still act before its failure applies
  std::map<std::string, int64_t> passesBeforeFailure;
  // "create" answers a failure with this message, as the script does: before
  // it changed anything, or after it imported the certificate.
  std::string createFailsBeforeChange, createFailsAfterImport;
  // "deploy" imports, then its commit fails with this message after HTTP.sys
  // dropped the old entry: the binding is left without a certificate.
  std::string deployCommitFailure;
  // Thumbprints of certificates that went while their key stayed on disk.
  std::vector<std::string> keysLeft;

  // A site with an https binding and a certificate in "My" for it.
  static IisModel withSites(std::vector<IisModelSite> sites);
  void addCertificate(const std::string& store, IisModelCert cert);

  nlohmann::ordered_json toJson() const;
  static IisModel fromJson(const nlohmann::ordered_json& j);

  IisModelAnswer inventory(const nlohmann::ordered_json& request) const;
  // The request as the script sees it: its "password" is what the script
  // reads from its password file.
  IisModelAnswer operate(const nlohmann::ordered_json& request);

 private:
  IisModelAnswer create(const nlohmann::ordered_json& req, IisModelSite& site, const std::string& info);
  IisModelAnswer remove(const nlohmann::ordered_json& req, IisModelSite& site, const std::string& info);
  IisModelAnswer redirect(const nlohmann::ordered_json& req, IisModelSite& site);
  IisModelAnswer probe(const nlohmann::ordered_json& req);
  // Deletes the certificate's key as the script does, then the certificate;
  // the thrown message when either stays.
  std::optional<IisModelAnswer> removeWithKey(const std::string& store, const std::string& thumbprint);
  // Takes a certificate out of a store as Windows does: a key still on disk
  // stays there (keysLeft).
  void dropCertificate(const std::string& store, const std::string& thumbprint);
  IisModelAnswer onBinding(const std::string& action, const nlohmann::ordered_json& req,
                           IisModelSite& site, const std::string& info);
  const IisModelCert* find(const std::string& store, const std::string& thumbprint) const;
  struct Imported {
    std::string refused;  // the thrown message when this Windows cannot read the file
    std::vector<IisModelCert> keyed, chain;  // certificates with a key, the others
  };
  Imported importPfx(const std::string& path, const std::string& password) const;
  // Puts the one keyed certificate of the file with that thumbprint into the
  // store and the rest of its chain into "CA", as the script does, unless
  // the store holds it already with a key that can be acquired; says in
  // imported whether it did. The thrown message when the file is refused or
  // the key there cannot be opened.
  std::optional<IisModelAnswer> importLeaf(const std::string& store, const nlohmann::ordered_json& req,
                                           const std::string& thumbprint, IisModelCert& leaf, bool& imported);
};

// Upper-case thumbprint and lower-case fingerprint of DER bytes.
IisModelCert modelCertFromDer(const std::string& der, int64_t notAfterMs, std::string issuer);

}  // namespace korvane::testing
