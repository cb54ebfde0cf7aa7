// Reading the pfSense sections of the configuration file and rewriting them
// through the configuration store, whose lock and atomic replacement they
// share with every other writer of the file.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "config/ini.h"
#include "pfsense/section.h"
#include "platform/error.h"

namespace korvane::pfsense {

struct LoadedSections {
  std::vector<PfSenseSection> valid;  // by name, byte order
  std::vector<SectionError> invalid;  // file order
};

Result<PfSenseSection> LoadSection(const std::string& path, std::string_view name);
// A missing file gives two empty lists.
Result<LoadedSections> LoadSections(const std::string& path);
// The first section that fails ends the call; a missing file is an error.
Result<std::vector<PfSenseSection>> LoadAllPfSenseSections(const std::string& path);
Result<std::vector<PfSenseTarget>> LoadTargetsForDomain(const std::string& path,
                                                        std::string_view domain);
// Non-blank values of the approvals section; none for a missing file or section.
Result<std::set<std::string>> LoadTargetRefIDs(const std::string& path, std::string_view name);

// Renders the section into "config/conf.ini" (created when missing); true
// when the device section existed before.
Result<bool> writePfSenseSection(const PfSenseSection& section);
// Runs fn on the whole file (an empty document when it does not exist) and
// rewrites it; nothing changes when fn fails.
Status updatePfSenseINI(const std::function<Status(config::IniDocument&)>& fn);
// The whole file; an empty document when it does not exist.
Result<config::IniDocument> loadPfSenseINI();

}  // namespace korvane::pfsense
