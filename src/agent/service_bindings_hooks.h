// What the service road needs from the nginx transaction machinery (PEM) and
// from the IIS subsystem. Each default claims nothing or refuses, so a host
// without that subsystem deploys no such service.
#pragma once

#include <optional>
#include <string>

#include "agent/service_bindings.h"
#include "db/certificate.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::agent {

// PEM: the instance check of the settings, the journalled deployment of a
// record (returns the served fingerprint) and the recovery of an
// interrupted transaction.
extern platform::Hook<Status(const NginxSettings& settings)> validatePemSettingsFunc;
extern platform::Hook<Result<std::string>(const ServiceBinding& b, const db::Certificate& record)>
    deployPemServiceFunc;
extern platform::Hook<Status(const ServiceBinding& b)> recoverPemServiceFunc;

// IIS: a site entry named by the task in automatic approval mode (none: not
// claimed; an error: claimed and refused), the binding check, the
// deployment, and the recoveries.
extern platform::Hook<Result<std::optional<ServiceBinding>>(const std::string& domain,
                                                            const std::string& bindingId)>
    autoIISBindingFunc;
extern platform::Hook<Status(const ServiceBinding& b)> validateIISBindingFunc;
extern platform::Hook<Result<std::string>(const std::string& chain, const std::string& key,
                                          bool redirect, const ServiceBinding& b)>
    deployIISServiceFunc;
extern platform::Hook<void(const ServiceBindingTable& registered)> recoverAutoIISJournalsFunc;
extern platform::Hook<Status(const ServiceBinding& b)> recoverIISServiceFunc;

// "config/iis-transactions/<id>.json.lock": an unfinished IIS transaction.
std::string iisJournalLockPath(const std::string& bindingId);

}  // namespace korvane::agent
