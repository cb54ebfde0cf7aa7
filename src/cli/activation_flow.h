// Pairing: exchanges a one-time code for the key id and secret, stores them
// and chooses the approval mode. Shared by the command, the menu and the GUI.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "activation/records.h"
#include "platform/error.h"

namespace korvane::cli {

struct ActivationResult {
  std::string KeyId;
  std::string KeySecret;
  int64_t HostId = 0;
  std::string NginxFound;  // nginx executable found, empty when none
  std::string NewCmd;      // reload command stored, empty when unchanged
  bool Changed = false;
};

inline constexpr const char* kPairingInputMissing = "URL and pairing code are required";

Result<ActivationResult> RunActivationFlow(const std::string& address, const std::string& code,
                                           const std::string& hostname,
                                           const std::string& version);

// Without white space and zero-width characters anywhere, in upper case.
std::string normalizePairCode(std::string_view text);

// The operating system's host name, or "unknown".
std::string DefaultHostname();

// The pairing server offered by the pairing prompts: the default-section
// setting "gui_server_url", else the built-in address.
std::string defaultServerUrl();

}  // namespace korvane::cli
