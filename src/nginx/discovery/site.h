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

// The site's JSON members in field order, optional ones left out when empty,
// false or zero: visit(key, value) with a std::string, a list of them, a bool
// (always true) or an int64_t. Every writer of a site's JSON goes through it.
template <class Visit>
void visitSiteJson(const NginxSite& s, Visit&& visit) {
  auto filled = [&](const char* key, const std::string& v) {
    if (!v.empty()) visit(key, v);
  };
  auto flag = [&](const char* key, bool v) {
    if (v) visit(key, true);
  };
  visit("bindingId", s.BindingID);
  visit("instanceId", s.InstanceID);
  visit("domain", s.Domain);
  visit("serverNames", s.ServerNames);
  visit("mode", s.Mode);
  visit("configPath", s.ConfigPath);
  filled("certPath", s.CertPath);
  filled("keyPath", s.KeyPath);
  filled("reason", s.Reason);
  filled("blockId", s.BlockID);
  if (!s.Listens.empty()) visit("listens", s.Listens);
  flag("managed", s.Managed);
  filled("managedSnippet", s.ManagedSnippet);
  flag("acmeHttpEligible", s.AcmeHTTPEligible);
  flag("acmeHttp", s.AcmeHTTP);
  flag("listensIpv6", s.ListensIPv6);
  flag("listensTls", s.ListensTLS);
  if (s.CertNotAfter != 0) visit("certNotAfter", s.CertNotAfter);
  filled("certIssuer", s.CertIssuer);
}

// The members of visitSiteJson as a JSON object.
nlohmann::ordered_json toJson(const NginxSite& s);
// Missing or null keys read as empty; a value of the wrong type fails.
Result<NginxSite> decodeNginxSite(const nlohmann::ordered_json& j);

}  // namespace korvane::nginx
