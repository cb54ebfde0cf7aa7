// The configuration store over "config/conf.ini": no cache, every read parses
// the whole file, every change rewrites it whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ini.h"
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

// What UpdateConfig does when the file does not exist.
enum class MissingFile {
  Fail,
  // Start from an empty document; the directory is created with mode 0700.
  StartEmpty,
};

// Runs fn on the parsed file and rewrites it, under the store's writer lock
// (the pfSense sections change several keys at once). A load failure is
// returned as it is, so callers add their own context; when fn fails or the
// document cannot be written, the file stays as it was.
Status UpdateConfig(const std::function<Status(IniDocument&)>& fn,
                    MissingFile missing = MissingFile::Fail);

// The parsed file at path, for readers that want the document itself; the
// error is the bare read or parse failure.
Result<IniDocument> loadIniFile(const std::string& path);

}  // namespace korvane::config
