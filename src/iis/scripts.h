// The two PowerShell scripts that do all IIS work, carried as text and
// written next to their request file for each run.
#pragma once

#include <string_view>

namespace korvane::iis {

inline constexpr const char* kInventoryScriptName = "iis_inventory.ps1";
inline constexpr const char* kOperationsScriptName = "iis.ps1";

// Reads every site and binding; never changes IIS.
std::string_view inventoryScriptText();
// inspect, create, remove, deploy, rollback and redirect of one binding.
std::string_view operationsScriptText();

}  // namespace korvane::iis
