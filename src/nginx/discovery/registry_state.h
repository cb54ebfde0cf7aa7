// The registry as this process holds it: the decoded records, plus the
// members of the file this build does not model, so that a rewrite written
// from the records carries them where they were.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "nginx/discovery/registry.h"
#include "platform/error.h"

namespace korvane::nginx {

// Members of one object that its record does not write (unknown keys, and
// known ones whose value the record leaves out), in the file's order.
using registryMembers = std::vector<std::pair<std::string, nlohmann::ordered_json>>;

struct registryExtras {
  registryMembers top;
  // Per map key: the record's own members, and those of its inner object
  // ("settings" of a binding, "site" of a scan record).
  std::map<std::string, registryMembers> instances, bindings, bindingSettings, scans, scanSites,
      prepareErrors;
};

struct registryState {
  nginxRegistry registry;
  registryExtras extras;
};

// The file's text decoded into records without building a JSON tree. Nothing
// when the text holds anything but what registryText writes (an unknown or
// repeated key, a null, a left-out value written out, a wrong type, bad
// JSON): such a text goes through decodeRegistryTree instead.
std::optional<registryState> decodeRegistryFast(std::string& text);

// The same text through the JSON tree, with the checks and error texts of the
// file reader; the extras are what the records do not write again.
Result<registryState> decodeRegistryTree(std::string_view text);

// The file's text: two-space indented, keys in the records' order, extras
// after the members of their object that the records wrote (an extra the
// records now write, or of a record that is gone, is dropped from state).
// Fails as the JSON library does on text that is not UTF-8.
Result<std::string> registryText(registryState& state);

}  // namespace korvane::nginx
