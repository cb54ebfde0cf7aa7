// The nginx registry file "config/nginx-bindings.json" read and written as
// plain JSON, so that whoever changes one part of it keeps every field it
// does not know. Callers hold stateFilesLock() around a read, or around the
// whole read, change and write.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace korvane::agent {

std::string nginxRegistryPath();

// A missing file reads as an empty object. A file that is not a JSON object,
// or whose "bindings" is neither an object nor null, or holds a binding that
// is not an object or whose "auto" is not a boolean, fails: such a file is
// never rewritten.
Result<nlohmann::ordered_json> readNginxRegistryFile();
Status writeNginxRegistryFile(const nlohmann::ordered_json& registry);

// The bindings of a registry that readNginxRegistryFile accepted; absent or
// null counts as none.
size_t registryBindingCount(const nlohmann::ordered_json& registry);
// Removes the automatically approved bindings; returns how many went.
size_t removeAutoBindings(nlohmann::ordered_json& registry);

}  // namespace korvane::agent
