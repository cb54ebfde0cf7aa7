// The nginx instance record, its checks, and the older per-domain "nginx:"
// section of the configuration file.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/nginx_settings_json.h"
#include "agent/ops/nginx.h"
#include "platform/error.h"
#include "util/host_port.h"

namespace korvane::nginx {

using agent::DomainNginxSettings;
using agent::NginxSettings;

inline constexpr const char* kSectionPrefix = "nginx:";

// Binary and Config regular files at absolute paths, a Prefix (when given)
// that is an existing directory, and a loopback IP:port to verify on
// (tx::checkServerSettings).
Status validate(const NginxSettings& s);
// validate, and a Prefix is required: every instance the agent drives.
Status validateNginx(const NginxSettings& s);

// The domain's "nginx:" section. Disabled (and no error) unless "enabled" is
// exactly "true"; an enabled section fails when its settings do not pass
// validateNginx.
Result<DomainNginxSettings> nginxSettings(const std::string& domain);

// The address splitter of util, under the name the nginx code calls.
using util::splitHostPort;

// The flags that name the instance on a command line the operator is told to
// run: "--nginx-binary … --nginx-config … [--nginx-prefix …]
// --verify-address …", each value quoted for the shell.
std::string instanceFlags(const NginxSettings& s);

// The settings record as stored in JSON state files (keys as the field
// names), every key checked.
Result<NginxSettings> decodeNginxSettings(const nlohmann::ordered_json& j);

}  // namespace korvane::nginx
