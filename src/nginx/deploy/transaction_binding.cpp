/*
 * Decodes a stored plan and runs deployments with the real nginx runner and TLS verifier. A
 * binding's plan goes from JSON to NginxPlanChange and into the transaction; once that succeeds,
 * the binding is saved again without it. A plain record takes the same path with no plan.
 */
#include "agent/deploy_errors.h"
#include "nginx/instance/command.h"
#include "nginx/instance/tls_verify.h"
#include "nginx/deploy/transaction.h"

namespace korvane::nginx {
namespace {

using Json = nlohmann::ordered_json;

// An absent or null key leaves the output as it was, which for a new plan is the empty string;
// only a value of another type is an error.
Status readText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(std::string("plan \"") + key + "\": expected a string");
  out = it->get<std::string>();
  return {};
}

}  // namespace

Result<NginxPlanChange> planChangeFromJson(const nlohmann::ordered_json& plan) {
  if (!plan.is_object()) return fail("plan is not an object");
  NginxPlanChange c;
  // Each key is paired with the member it fills, so all five go through the same type check.
  for (auto [key, out] : {std::pair{"certPath", &c.CertPath}, std::pair{"keyPath", &c.KeyPath},
                          std::pair{"after", &c.After}, std::pair{"beforeHash", &c.BeforeHash},
                          std::pair{"afterHash", &c.AfterHash}}) {
    if (auto st = readText(plan, key, *out); !st) return fail(st.error());
  }
  if (auto site = plan.find("site"); site != plan.end() && !site->is_null()) {
    if (!site->is_object()) return fail("plan \"site\": expected an object");
    if (auto st = readText(*site, "domain", c.Domain); !st) return fail(st.error());
    if (auto st = readText(*site, "configPath", c.ConfigPath); !st) return fail(st.error());
  }
  return c;
}

Result<std::string> deployNginxBinding(const db::Certificate& record, const NginxBinding& binding) {
  std::optional<NginxPlanChange> plan;
  // A stored JSON null counts as no plan.
  if (binding.Plan && !binding.Plan->is_null()) {
    auto decoded = planChangeFromJson(*binding.Plan);
    if (!decoded)
      return fail(agent::NginxDeployError(agent::reason::kNginxConfigFailed, decoded.error()));
    plan = std::move(*decoded);
  }
  auto fingerprint =
      deployNginxTransaction(binding.Settings, plan, record, runNginx, verifyNginxTLS);
  // A failed deployment leaves the stored plan in place, and without a plan the binding has
  // nothing to update.
  if (!fingerprint || !plan) return fingerprint;
  NginxBinding updated = binding;
  updated.Mode = "https";
  updated.Plan.reset();
  // The files are already deployed at this point, so a failed save does not undo them. If the plan
  // is still stored next time, addPlanFile finds the configuration at AfterHash and adds nothing.
  if (auto st = saveNginxBinding(updated); !st)
    return failWrap("TLS verified but binding update failed", st.error());
  return fingerprint;
}

Result<std::string> deployNginx(const NginxSettings& settings, const db::Certificate& record) {
  return deployNginxTransaction(settings, std::nullopt, record, runNginx, verifyNginxTLS);
}

}  // namespace korvane::nginx
