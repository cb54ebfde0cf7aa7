// A pfSense connection as kept in "config/conf.ini": the device section
// [third.pfsense.<name>] and its approvals section [third.pfsense.<name>.targets].
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/ini.h"
#include "platform/error.h"

namespace korvane::pfsense {

inline constexpr std::string_view kSectionPrefix = "third.pfsense.";
inline constexpr std::string_view kTargetsSuffix = ".targets";
inline constexpr const char* kTransportAPI = "api";
inline constexpr const char* kTransportSSH = "ssh";

struct SSHSettings {
  std::string Address;  // normalised host:port
  std::string User;
  std::string KeyPath;
  std::string HostKey;  // "SHA256:" pin
  bool PasswordAuth = false;
  std::string Password;  // never written to any JSON record
};

struct PfSenseSection {
  std::string Name;
  std::string Transport;  // "api" or "ssh"
  std::string APIURL;
  std::string APIKey;
  bool VerifyTLS = true;
  bool HAProxyReload = true;
  SSHSettings SSH;

  // "ssh://user@address" or the API URL.
  std::string Label() const;
};

struct PfSenseTarget : PfSenseSection {
  std::string Domain;
  std::string RefID;
};

struct SectionError {
  std::string Name;
  Error Err;
};

std::string deviceSectionName(std::string_view name);
std::string targetsSectionName(std::string_view name);
// The device name of a device section, or empty for any other section.
std::string deviceNameOf(std::string_view sectionName);

// One device section of a parsed file; only its own keys count.
Result<PfSenseSection> parseSection(const config::IniSection& section, std::string_view name);
// Puts the device section at the end of doc, replacing an earlier one; the
// approvals section stays where it is.
void RenderSection(config::IniDocument& doc, const PfSenseSection& section);

}  // namespace korvane::pfsense
