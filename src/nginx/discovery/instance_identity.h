// The identifiers of nginx instances, server blocks and sites, the rule for
// two settings records naming one installation, and the per-installation
// scan locks.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "nginx/instance/settings.h"

namespace korvane::nginx {

// First 24 hex characters of the digest over Binary, Config and Prefix as
// stored, joined by zero bytes; VerifyAddress takes no part.
std::string nginxInstanceID(const NginxSettings& s);
// First 32 hex characters of the digest over instance id, "|", path, "|",
// block number.
std::string nginxBlockID(std::string_view instanceId, std::string_view path, int block);
// First 32 hex characters of the digest over instance id, path, block number
// and the host name as written, joined by zero bytes.
std::string nginxSiteBindingID(std::string_view instanceId, std::string_view path, int block,
                               std::string_view name);

// Same executable and main configuration after cleaning; Prefix and
// VerifyAddress do not count.
bool sameNginxInstall(const NginxSettings& a, const NginxSettings& b);

// The mutex that serialises rescans of one installation; created on first
// use and kept for the life of the process.
std::mutex& instanceScanLock(const NginxSettings& s);

}  // namespace korvane::nginx
