/*
 * Builds a plan from a fresh scan and stores it under its id, where approval looks for it. The
 * instance is resolved from the binding id and the overrides, the discover callback lists its
 * sites, and the one site with that id supplies the configuration file to plan from.
 * PreviewNginxHTTP passes in the real scan and writes the result.
 */
#include "nginx/plan/plan.h"
#include "nginx/discovery/site_scan.h"
#include "util/files.h"

namespace korvane::nginx {
namespace {

Result<NginxSite> livePlanSite(const std::vector<NginxSite>& sites, const std::string& bindingId) {
  const NginxSite* found = nullptr;
  for (const auto& s : sites) {
    if (s.BindingID != bindingId) continue;
    // Two sites with the same id are refused, since nothing tells which of them the plan should
    // change.
    if (found) return fail(kPlanDuplicateLive);
    found = &s;
  }
  if (!found) return fail(kPlanNotLive);
  // This second pass looks at the whole scan, because the HTTPS site of the domain can stand
  // before or after the match.
  for (const auto& s : sites)
    if (s.Domain == found->Domain && s.Mode == "https") return fail(kPlanHTTPSExists);
  return *found;
}

}  // namespace

Result<NginxPlan> previewNginxHTTPWith(const std::string& binary, const std::string& config,
                                       const std::string& prefix,
                                       const std::string& verifyAddress,
                                       const NginxDiscover& discover,
                                       const std::string& bindingId, const std::string& certDir) {
  auto scanned = resolveScannedNginxInstance(bindingId, binary, config, prefix, verifyAddress);
  if (!scanned) return fail(scanned.error());
  auto sites = discover(scanned->settings);
  if (!sites) return fail(sites.error());
  auto site = livePlanSite(*sites, bindingId);
  if (!site) return fail(site.error());
  auto source = util::readDeployFile(site->ConfigPath);
  if (!source) return fail(source.error());
  return BuildNginxHTTPPlan(scanned->settings, *site, source->content, certDir);
}

Result<NginxPlanPreview> PreviewNginxHTTP(const NginxSettings& overrides,
                                          const std::string& bindingId,
                                          const std::string& certDir) {
  auto discover = [](const NginxSettings& s) -> Result<std::vector<NginxSite>> {
    auto scan = discoverNginxFunc(s);
    if (!scan) return fail(scan.error());
    return std::move(scan->sites);
  };
  auto plan = previewNginxHTTPWith(overrides.Binary, overrides.Config, overrides.Prefix,
                                   overrides.VerifyAddress, discover, bindingId, certDir);
  if (!plan) return fail(plan.error());
  NginxPlanPreview out{std::move(*plan), std::nullopt};
  // A failed write does not fail the preview: the caller still gets the plan, with writeError
  // telling that it was not stored for approval.
  if (auto st = util::writeLocalJSON(nginxPlanPath(out.plan.ID), toJson(out.plan)); !st)
    out.writeError = st.error();
  return out;
}

}  // namespace korvane::nginx
