// The rules that names, addresses, users, host-key pins, passwords and API
// keys of pfSense connections must meet; each error text is shown to the
// operator as it stands.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace korvane::pfsense {

Status ValidateName(std::string_view name);
Status ValidateSSHUser(std::string_view user);
Status ValidateHostKeyFingerprint(std::string_view pin);
Status ValidateSSHPassword(std::string_view password);
Status ValidatePfSenseAPIKey(std::string_view key);

// "https://" + host and optional port, brackets of an IPv6 literal kept.
Result<std::string> NormalizeURL(std::string_view raw);
// host ":" port, an IPv6 host in brackets; port 22 when none is given.
Result<std::string> NormalizeSSHAddress(std::string_view raw);
struct SSHTarget {
  std::string user, address;
};
// user "@" address, split at the last "@".
Result<SSHTarget> ParseSSHTarget(std::string_view target);

}  // namespace korvane::pfsense
