/*
 * Turns an operator's request or a discovered site entry into a service binding, with both routes
 * passing the same validation. RegisterIIS validates, has IIS inspect the binding, fills in the
 * derived fields and saves. autoIISBinding refreshes the discovered entries, looks one up by id
 * and returns a binding built from it without saving.
 */
#include "iis/binding.h"

#include <arpa/inet.h>

#include <string_view>

#include "agent/approval.h"
#include "iis/operations.h"
#include "iis/reports.h"
#include "iis/site_entries.h"
#include "util/host_port.h"
#include "util/http_client.h"
#include "util/strings.h"

namespace korvane::iis {
namespace {

bool isIPAddress(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

bool siteNameExact(std::string_view site) {
  // The length is explicit because the set contains a NUL, at which a view made from the bare
  // literal would end.
  return !site.empty() && site.find_first_of(std::string_view("*?[]\r\n\0", 7)) == std::string_view::npos;
}

}  // namespace

Status validateIISBinding(const agent::ServiceBinding& b) {
  if (!agent::localDomainValid(b.Domain) || !siteNameExact(b.IISSite)) return fail(kExactSiteRequired);
  if (b.IISIP != "*" && !isIPAddress(b.IISIP)) return fail(kBadBindingIP);
  if (b.IISPort < 1 || b.IISPort > 65535) return fail(kBadPort);
  auto parts = util::splitHostPort(b.VerifyAddress);
  if (!parts || parts->second.empty() || !isIPAddress(parts->first) || !util::isLoopbackHost(parts->first))
    return fail(kBadVerifyAddress);
  return {};
}

Status RegisterIIS(agent::ServiceBinding b) {
  if (auto st = validateIISBinding(b); !st) return st;
  // Inspection comes before any field is derived or stored, so a refusal from IIS saves nothing.
  iisRequest inspect{.Action = "inspect", .Site = b.IISSite, .Domain = b.Domain, .IP = b.IISIP, .Port = b.IISPort};
  if (auto r = callIISFunc(inspect); !r) return fail(r.error());
  b.Mode = agent::kServiceModeIIS;
  b.ID = iisServiceBindingID(b.IISSite, b.IISIP, b.IISPort, b.Domain);
  b.ConfigPath = "IIS/" + b.IISSite;
  b.IISCreate = false;
  b.Auto = false;
  return agent::saveServiceBinding(b);
}

Result<std::optional<agent::ServiceBinding>> autoIISBinding(const std::string& domain,
                                                            const std::string& bindingId) {
  if (bindingId.empty() || !isIISBinding(bindingId)) return std::nullopt;
  if (agent::ApprovalMode() != "auto") return fail(kLocalApproval);
  // Discovery runs before the lookup so that the id is matched against refreshed entries.
  RunIISAutoDiscovery();
  auto current = currentIISEntry(bindingId);
  if (!current) return fail(kSiteGone);
  const iisSiteEntry& e = current->entry;
  if (!util::equalFold(e.Host, domain)) return fail(kOtherDomain);
  if (!e.Reason.empty()) return fail(kNotAutoDeployable + e.Reason);
  agent::ServiceBinding b;
  b.ID = e.BindingID;
  b.Domain = e.Host;
  b.Mode = agent::kServiceModeIIS;
  b.VerifyAddress = "127.0.0.1:" + std::to_string(e.Port);
  b.ConfigPath = "IIS/" + e.Site;
  b.IISSite = e.Site;
  b.IISIP = e.IP;
  b.IISPort = e.Port;
  // True for an entry without HTTPS and false for one that has it, whereas RegisterIIS stores
  // false in every case.
  b.IISCreate = !e.HTTPS;
  b.Auto = true;
  // Values taken from discovery get no exemption: a port of 0, for instance, is refused here.
  if (auto st = validateIISBinding(b); !st) return fail(st.error());
  return std::optional<agent::ServiceBinding>(std::move(b));
}

}  // namespace korvane::iis
