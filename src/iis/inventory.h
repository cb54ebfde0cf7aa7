// The inventory script's answer: every IIS site with its state, physical
// path and http/https bindings, and for each https binding its certificate.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::iis {

inline constexpr size_t kMaxInventoryBytes = 8 << 20;
inline constexpr std::chrono::seconds kInventoryLimit{60};

struct iisInventoryBinding {
  std::string Protocol, BindingInformation;
  int64_t SslFlags = 0;
  std::string CertificateHash, CertificateStoreName;
  bool CertFound = false;
  int64_t CertNotAfter = 0;  // Unix milliseconds
  std::string CertIssuer;
};

struct iisInventorySite {
  std::string Name;
  int64_t ID = 0;
  std::string State, PhysicalPath;
  std::vector<iisInventoryBinding> Bindings;
};

struct iisInventory {
  bool Installed = false;
  std::string Version;
  bool RewriteInstalled = false;
  std::vector<iisInventorySite> Sites;
};

// {"installed": false} alone when IIS is not installed.
nlohmann::ordered_json toJson(const iisInventory& inv);
Result<iisInventory> decodeIISInventory(const nlohmann::ordered_json& j);
// The answer line: trimmed, byte-order mark dropped, at most 8 MiB.
Result<iisInventory> parseIISInventory(std::string_view answer);

// Runs "iis_inventory.ps1" with {"action": "inventory"}.
Result<iisInventory> callIISInventory();
extern platform::Hook<Result<iisInventory>()> iisInventoryFunc;

}  // namespace korvane::iis
