// The live TLS check of an nginx instance: the check of tx on the
// instance's local verify address.
#pragma once

#include <string>

#include "nginx/instance/settings.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::nginx {

// Only VerifyAddress of the settings is used.
Status verifyNginxTLS(const NginxSettings& s, const std::string& serverName,
                      const std::string& expectedFingerprint);
extern platform::Hook<Status(const NginxSettings& s, const std::string& serverName,
                             const std::string& expectedFingerprint)>
    verifyNginxTLSFunc;

}  // namespace korvane::nginx
