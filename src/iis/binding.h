// Which IIS bindings may be deployed: the check every IIS service binding
// passes, the registration of an existing binding by the operator, and the
// binding built from a site entry that the server names in approval mode
// "auto".
#pragma once

#include <optional>
#include <string>

#include "agent/service_bindings.h"
#include "platform/error.h"

namespace korvane::iis {

inline constexpr const char* kExactSiteRequired = "an exact IIS site and literal domain are required";
inline constexpr const char* kBadBindingIP = "IIS binding IP must be * or an IP address";
inline constexpr const char* kBadPort = "invalid IIS port";
inline constexpr const char* kBadVerifyAddress = "IIS TLS verification must use a loopback IP:port";
inline constexpr const char* kLocalApproval =
    "本机启用了本地审批：IIS 站点需在服务器上用 iis-register 授权后才能部署";
inline constexpr const char* kSiteGone = "该 IIS 站点已不在当前配置中";
inline constexpr const char* kOtherDomain = "bindingId does not belong to this domain";
inline constexpr const char* kNotAutoDeployable = "该 IIS 站点不能自动部署：";

Status validateIISBinding(const agent::ServiceBinding& b);

// Checks the binding, asks IIS whether it can be replaced ("inspect"), then
// stores it under its registered-binding id.
Status RegisterIIS(agent::ServiceBinding b);

// None: not an IIS site entry, the task goes on to nginx. An error: the
// task is claimed and refused.
Result<std::optional<agent::ServiceBinding>> autoIISBinding(const std::string& domain,
                                                            const std::string& bindingId);

}  // namespace korvane::iis
