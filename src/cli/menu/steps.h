// The menu's steps, each printing its own texts and asking through the one
// input; an entry's error is printed by the menu loop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/menu/input.h"
#include "db/certificate.h"
#include "platform/error.h"

namespace korvane::cli {

// A configuration value, empty when it cannot be read.
std::string menuSetting(std::string_view section, std::string_view key);
// "(未配置)" for an empty value.
std::string shownValue(const std::string& value);

Status ensureActivated(MenuInput& in, const std::string& version);
void printMenuHeader(const std::string& version, const std::string& buildTime);
void printMenuChoices();

Status entryListCertificates(MenuInput& in);
Status entryAddCertificate(MenuInput& in);
Status entryDeleteCertificate(MenuInput& in);
Status entryUpdateOne(MenuInput& in);
Status entryForceRewrite(MenuInput& in);
Status entryUpdateAll(MenuInput& in);
Status entryNginxDiscovery(MenuInput& in);
Status entrySettings(MenuInput& in);
Status entryShowConfiguration(MenuInput& in);
Status entryScheduledTask(MenuInput& in);
Status entryDaemon(MenuInput& in);

// The schtasks line for the daily task: exe runs "update" in dir.
std::string dailyTaskCommand(const std::string& exe, const std::string& dir);
// A key id as shown: longer than 8 bytes, only its first and last 4.
std::string maskedKeyId(const std::string& keyId);

}  // namespace korvane::cli
