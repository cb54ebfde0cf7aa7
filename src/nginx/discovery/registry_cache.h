// The registry this process last read or wrote, kept while its file is
// unchanged. Callers hold the state-files lock, or the registry lock to change it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nginx/discovery/registry_state.h"
#include "platform/error.h"

namespace korvane::nginx {

struct registryRead {
  std::shared_ptr<registryState> state;  // shared with the cache: not to be changed
  std::optional<std::string> text;       // the file's text, when asked for
};

// The registry as the file holds it now: the kept one while the file is the
// same, else read and decoded (and kept). With withText the file is always
// read and its text returned.
Result<registryRead> readRegistryState(bool withText = false);

// The state to change: the kept one itself when nobody else holds it (it is
// no longer kept), else a copy.
std::shared_ptr<registryState> takeRegistryState(std::shared_ptr<registryState> state);
// Keeps what was just written as text (or found already written).
void keepRegistryState(std::shared_ptr<registryState> state, std::string_view text);
void forgetRegistryState();

}  // namespace korvane::nginx
