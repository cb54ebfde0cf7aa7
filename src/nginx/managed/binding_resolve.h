// How a deployment task finds its nginx binding, and the form in which the
// task road receives it: a binding with the managed snippet deploys as a
// managed site, any other through the binding transaction.
#pragma once

#include <optional>
#include <string>

#include "agent/ops/nginx.h"
#include "db/certificate.h"
#include "nginx/discovery/registry.h"
#include "platform/error.h"

namespace korvane::nginx {

inline constexpr const char* kAutoBindingRefused =
    "binding was approved automatically but this host requires local approval; authorize it "
    "locally";

// In approval mode "auto" a task that names a binding id gets a binding
// derived afresh from the live configuration, unless that id is a local
// binding of the domain; in any other mode automatic bindings are refused.
// None without error: the domain has no nginx binding.
Result<std::optional<NginxBinding>> resolveTaskNginxBinding(const std::string& domain,
                                                            const std::string& bindingId);

// The task road's view of a binding: its settings check and its deployment.
agent::TaskNginxBinding taskNginxBinding(const NginxBinding& binding);
// resolveTaskNginxBinding in the task road's form; installed as the road's
// resolveTaskNginxBindingFunc.
Result<std::optional<agent::TaskNginxBinding>> resolveTaskBinding(const std::string& domain,
                                                                  const std::string& bindingId);

}  // namespace korvane::nginx
