// The configuration store over "config/conf.ini": no cache, every read parses
// the whole file, every change rewrites it whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace korvane::config {

inline constexpr const char* kConfigDir = "config";
inline constexpr const char* kConfigFile = "config/conf.ini";

struct Entry {
  std::string Key;  // "section.key", or the bare key of the default section
  std::string Value;
};

Status InitConfig();
Result<std::string> GetConfig(std::string_view section, std::string_view key);
Status SetConfig(std::string_view section, std::string_view key, std::string_view value);
Result<std::vector<Entry>> GetConfigs();
Result<std::string> GetThirdConfig(std::string_view platform, std::string_view key);

// Runs fn on the parsed file and rewrites it, under the store's writer lock
// (the pfSense sections change several keys at once).
class IniDocument;
Status UpdateConfig(const std::function<Status(IniDocument&)>& fn);

}  // namespace korvane::config
