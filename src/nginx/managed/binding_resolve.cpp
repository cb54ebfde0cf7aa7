/*
 * Turns a domain and binding id into something a deployment task can run. The approval mode
 * decides whether the stored binding, a freshly derived one or a refusal comes back, and the
 * result is then wrapped in closures for checking and deploying.
 */
#include "nginx/managed/binding_resolve.h"

#include "agent/approval.h"
#include "nginx/deploy/authorize.h"
#include "nginx/discovery/registry_lookup.h"
#include "nginx/deploy/transaction.h"
#include "nginx/managed/managed.h"

namespace korvane::nginx {

Result<std::optional<NginxBinding>> resolveTaskNginxBinding(const std::string& domain,
                                                            const std::string& bindingId) {
  // The lookup error is held back, because auto mode may still replace a failed lookup with a
  // fresh binding.
  auto found = findNginxBinding(domain, bindingId);
  if (agent::ApprovalMode() == agent::kApprovalAuto) {
    // A failed lookup, no match or an automatic match leads to a fresh binding; an empty id or a
    // locally approved match keeps the lookup result.
    if (!bindingId.empty() && (!found || !*found || (*found)->Auto)) {
      // A local binding of another spelling of the domain is not ours to replace.
      if (!found && locallyAuthorized(bindingId)) return fail(found.error());
      auto fresh = autoNginxBinding(domain, bindingId);
      if (!fresh) return fail(fresh.error());
      return std::optional<NginxBinding>(std::move(*fresh));
    }
  } else if (found && *found && (*found)->Auto) {
    return fail(kAutoBindingRefused);
  }
  return found;
}

agent::TaskNginxBinding taskNginxBinding(const NginxBinding& binding) {
  agent::TaskNginxBinding t;
  t.ID = binding.ID;
  t.Domain = binding.Domain;
  t.CertPath = binding.CertPath;
  t.KeyPath = binding.KeyPath;
  t.Managed = binding.Managed;
  // Both closures capture copies, so they stay valid after the caller's binding is gone.
  t.validate = [settings = binding.Settings] { return validateNginx(settings); };
  t.deploy = [binding](const db::Certificate& record, bool redirect) -> Result<std::string> {
    if (binding.Managed) return deployManagedBinding(redirect, record, binding);
    return deployNginxBinding(record, binding);
  };
  return t;
}

Result<std::optional<agent::TaskNginxBinding>> resolveTaskBinding(const std::string& domain,
                                                                  const std::string& bindingId) {
  auto b = resolveTaskNginxBinding(domain, bindingId);
  if (!b) return fail(b.error());
  // The outer result carries errors, the inner optional carries "no binding"; both are tested
  // before the double dereference.
  if (!*b) return std::nullopt;
  return taskNginxBinding(**b);
}

}  // namespace korvane::nginx
