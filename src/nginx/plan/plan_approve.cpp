/*
 * Turns a stored plan into a saved HTTP binding. The plan is read back by its id and has to pass
 * tests of its age and integrity, then a comparison with the configuration file as it stands now
 * and a test run of the server, before a binding is built from it. Saving the binding is the last
 * step, so a refused plan leaves no binding behind.
 */
#include <chrono>

#include "nginx/instance/command.h"
#include "nginx/plan/plan.h"
#include "nginx/discovery/registry.h"
#include "nginx/discovery/scan_support.h"
#include "platform/env.h"
#include "util/files.h"
#include "util/json_depth.h"

namespace korvane::nginx {
namespace {

constexpr auto kPlanMaxAge = std::chrono::hours(24);
// A plan holds the configuration twice, each at most a deployable file's size.
constexpr size_t kPlanFileCap = 130u << 20;
constexpr uint32_t kCertDirMode = 0700;

bool validPlanID(const std::string& id) {
  // The id becomes part of a file name; exactly 32 lowercase hex digits leave no room for
  // separators or dots.
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

Result<NginxPlan> readPlan(const std::string& id) {
  const std::string path = nginxPlanPath(id);
  auto text = platform::env().readFile(path, kPlanFileCap);
  if (!text) return fail(text.error());
  if (auto deep = util::checkJsonNesting(*text); !deep) return failWrap("decode " + path, deep.error());
  auto j = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (j.is_discarded()) return fail("decode " + path + ": invalid JSON");
  auto plan = decodeNginxPlan(j);
  if (!plan) return failWrap("decode " + path, plan.error());
  return plan;
}

// The recomputed id also covers a hand edit that kept the hashes in step.
bool intact(const NginxPlan& p, const std::string& id) {
  return p.ID == id && p.BeforeHash == util::digestText(p.Before) &&
         p.AfterHash == util::digestText(p.After) &&
         nginxPlanID(p.Site.BindingID, p.Before, p.After) == id;
}

Status requireUnused(const std::string& path) {
  auto st = platform::env().lstat(path);
  // lstat does not follow links, so even a dangling link counts as in use; only a not-found error
  // lets the path through.
  if (st) return fail(kPlanPathsInUse + path);
  if (!platform::isNotFound(st.error())) return fail(st.error());
  return {};
}

Status prepareCertDir(const std::string& dir) {
  if (auto st = platform::env().createDirs(dir, kCertDirMode); !st) return st;
  auto real = platform::env().realPath(dir);
  if (!real) return fail(real.error());
  // A difference shows that part of the path is a link. The directory is created first because
  // only an existing path can be resolved.
  if (*real != cleanPath(dir)) return fail(kPlanCertDirSymlink);
  return {};
}

Status checkPlan(const NginxPlan& p) {
  auto source = util::readDeployFile(p.Site.ConfigPath);
  if (!source) return fail(source.error());
  // The file is hashed as it is now, so an edit made since the preview refuses the plan.
  if (util::digestText(source->content) != p.BeforeHash) return fail(kPlanConfigChanged);
  if (auto st = validateNginx(p.Settings); !st) return st;
  if (auto st = runNginxFunc(p.Settings, "test"); !st) return st;
  for (const auto* path : {&p.CertPath, &p.KeyPath})
    if (auto st = requireUnused(*path); !st) return st;
  // Creating the directory comes last, so a plan refused by the checks above does not leave a new
  // one.
  return prepareCertDir(platform::dirName(p.CertPath));
}

}  // namespace

Status ApproveNginxHTTP(const std::string& planId) {
  if (!validPlanID(planId)) return fail(kPlanInvalidID);
  auto plan = readPlan(planId);
  if (!plan) return fail(plan.error());
  if (platform::now() - plan->CreatedAt > kPlanMaxAge) return fail(kPlanExpired);
  if (!intact(*plan, planId)) return fail(kPlanIntegrity);
  if (auto st = checkPlan(*plan); !st) return st;

  NginxBinding b;
  b.ID = plan->Site.BindingID;
  b.Domain = plan->Site.Domain;
  b.InstanceID = plan->Site.InstanceID;
  b.ConfigPath = plan->Site.ConfigPath;
  b.Mode = "http";
  b.Settings = plan->Settings;
  b.CertPath = plan->CertPath;
  b.KeyPath = plan->KeyPath;
  b.Plan = toJson(*plan);
  b.AuthorizedAt = platform::now();
  return saveNginxBinding(b);
}

}  // namespace korvane::nginx
