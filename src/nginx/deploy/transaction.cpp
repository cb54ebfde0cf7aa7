/*
 * Turns an nginx deployment into a job for the shared certificate-and-key transaction. The entry
 * point fills a PairTx with the settings, the recovery command, the server check and the record's
 * domain, paths and key material, then hands it to tx::runPairTx with the caller's runner and
 * verifier. With a plan, a callback adds the site's configuration to the same change.
 */
#include "nginx/deploy/transaction.h"

#include "agent/deploy_errors.h"
#include "nginx/deploy/recovery.h"
#include "tx/pair_tx.h"
#include "util/files.h"

namespace korvane::nginx {
namespace {

namespace reason = agent::reason;
using agent::NginxDeployError;

// With a plan that is not yet applied, the site's configuration follows
// the certificate and key.
Status addPlanFile(const NginxPlanChange& plan, const db::Certificate& record, tx::TxPlan& change) {
  // A plan made for other paths or another domain is refused before the configuration file is
  // read.
  if (plan.CertPath != record.CertPath || plan.KeyPath != record.KeyPath ||
      plan.Domain != record.Domain)
    return fail(NginxDeployError(reason::kNginxConfigFailed,
                                 Error("approved plan does not match binding")));
  auto config = tx::snapshotFor(plan.ConfigPath, false, plan.After, reason::kNginxConfigFailed);
  if (!config) return fail(config.error());
  // The digest of the file as it is now picks the outcome: BeforeHash adds the file to the change,
  // AfterHash means the plan is already in place and nothing is added, and any other digest is
  // refused.
  const std::string digest = util::digestText(config->before.Data);
  if (digest == plan.BeforeHash) {
    change.files.push_back(std::move(*config));
  } else if (digest != plan.AfterHash) {
    return fail(NginxDeployError(
        reason::kNginxConfigFailed,
        Error("configuration changed after local approval; preview and approve again")));
  }
  return {};
}

}  // namespace

Result<std::string> deployNginxTransaction(const NginxSettings& settings,
                                           const std::optional<NginxPlanChange>& plan,
                                           const db::Certificate& record, const NginxRunner& runner,
                                           const NginxVerifier& verifier) {
  tx::PairTx pair{
      .settings = settings,
      .recoverCommand = nginxRecoverCommand(settings),
      .checkServer = validate,
      .record = {record.Domain, record.CertPath, record.KeyPath, record.PublicKey,
                 record.PrivateKey},
      .missingAllowed = plan.has_value(),
  };
  // The callback holds references to plan, record and this frame, so it must not outlive the call
  // below.
  if (plan)
    pair.moreFiles = [&](tx::TxPlan& change) { return addPlanFile(*plan, record, change); };
  return tx::runPairTx(pair, runner, verifier);
}

}  // namespace korvane::nginx
