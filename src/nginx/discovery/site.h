// One host name of one scanned server block, with the identifiers the
// registry, plans and deployments refer to it by.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace korvane::nginx {

struct NginxSite {
  std::string BindingID, InstanceID, Domain;
  std::vector<std::string> ServerNames;
  std::string Mode, ConfigPath, CertPath, KeyPath, Reason, BlockID;
  std::vector<std::string> Listens;
  bool Managed = false;
  std::string ManagedSnippet;
  bool AcmeHTTPEligible = false, AcmeHTTP = false, ListensIPv6 = false, ListensTLS = false;
  int64_t CertNotAfter = 0;
  std::string CertIssuer;

  // Only in a fresh scan: where the block lies in ConfigPath and the digest
  // of that file's text when it was read.
  int64_t BlockStart = 0, BlockOpen = 0, BlockEnd = 0;
  std::string SourceHash;

  bool operator==(const NginxSite&) const = default;
};

// Keys in field order; optional fields left out when empty, false or zero.
nlohmann::ordered_json toJson(const NginxSite& s);
// Missing or null keys read as empty; a value of the wrong type fails.
Result<NginxSite> decodeNginxSite(const nlohmann::ordered_json& j);

}  // namespace korvane::nginx
