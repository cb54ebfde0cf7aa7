// What a scan of one device finds: its version, whether HAProxy and the
// webGUI could be read, and each certificate of its certificate manager.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "util/x509.h"

namespace korvane::pfsense {

struct CertInfo {
  std::string RefID, Descr, CommonName;
  std::vector<std::string> DNSNames;
  int64_t NotAfter = 0;  // Unix milliseconds
  std::string Issuer;
  bool IsCA = false;
  std::string Fingerprint;
  std::string ParseError;
  std::vector<std::string> HAProxy;
  bool WebGUI = false;
  std::vector<std::string> OtherUses;
  std::string Blocked;
};

struct Inventory {
  std::string Version;
  bool HAProxy = false;
  bool WebGUI = false;
  std::vector<CertInfo> Certs;  // by refid
  std::vector<std::string> Warnings;
};

nlohmann::ordered_json toJson(const Inventory& inv);
nlohmann::ordered_json toJson(const CertInfo& cert);
Result<Inventory> inventoryFromJson(const nlohmann::json& j);

// The first certificate of a PEM text (also Base64 of PEM, or DER).
Result<util::X509Ptr> ParseLeaf(std::string_view text);
Result<std::string> LeafFingerprint(std::string_view text);
// The leaf's fingerprint, or the SHA-256 of the whole text when it holds none.
std::string sha256OfCRT(std::string_view text);

// refid unchanged, description trimmed and cut, the leaf's facts.
CertInfo describeCertificate(std::string refid, std::string_view descr, std::string_view type,
                             std::string_view crt);

// What one device may put into the agent's record and the heartbeat: texts
// cut, lists shortened, certificates whose refid is too long left out, and
// no more certificates than fit maxBytes of JSON (the rest left out with a
// warning), so one device cannot crowd out the others.
inline constexpr size_t kMaxRefIDBytes = 64;
inline constexpr size_t kMaxDeviceCerts = 500;
inline constexpr size_t kMaxInventoryBytes = 512u << 10;
void boundInventory(Inventory& inv, size_t maxBytes = kMaxInventoryBytes);

// At most n bytes, never inside a UTF-8 character.
std::string cutBytes(std::string_view text, size_t n);

}  // namespace korvane::pfsense
