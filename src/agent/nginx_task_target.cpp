/*
 * Turns a pending task into a deploy target or a final outcome. A matching binding wins over the
 * domain's stored record. Both targets split the work into check() and deploy(), and check() must
 * succeed first, since SectionTarget fills there the settings that its deploy() uses.
 */
#include "agent/nginx_task_target.h"

#include <openssl/asn1.h>

#include <ctime>

#include "agent/deploy_errors.h"
#include "agent/ops/nginx.h"
#include "agent/task_road.h"
#include "db/database.h"
#include "db/store.h"

namespace korvane::agent {
namespace {

using activation::PendingTask;

constexpr const char* kLegacyDeployRefused =
    "task deployment requires a locally authorized Nginx, IIS or PEM binding; legacy "
    "domain/latest deployment is not supported";
// Chinese for "valid", stored as the record's Status.
constexpr const char* kStatusValid = "有效";

// The null test matters because ASN1_TIME_to_tm reads a null time as the current one. timegm takes
// the fields as UTC, so 20240101000000Z gives 1704067200 in every local time zone; a time that
// cannot be converted gives 0.
int64_t unixSeconds(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

// Writes the deployed certificate's dates back to the domain's record.
Status recordDeployment(db::Certificate record, const X509* leaf) {
  record.CreateTime = unixSeconds(X509_get0_notBefore(leaf));
  record.ExpireTime = unixSeconds(X509_get0_notAfter(leaf));
  record.Status = kStatusValid;
  // The new certificate is already live at this point, and the error text says so.
  if (auto ok = db::UpdateCertificateInDBWrapper(record); !ok)
    return fail(WriteError(Error::wrap("TLS deployed but inventory update failed", ok.error())));
  return {};
}

// The record with the deployed certificate chain and key.
db::Certificate withFiles(db::Certificate record, const CheckedCertificate& cert) {
  // Fills a copy, so the target's own record_ stays unchanged.
  record.PublicKey = cert.chain;
  record.PrivateKey = cert.key;
  return record;
}

// A locally authorised nginx binding; a binding that cannot check its
// settings is not deployed unchecked.
class BindingTarget final : public DeployTarget {
 public:
  BindingTarget(TaskNginxBinding binding, bool redirect)
      : binding_(std::move(binding)), redirect_(redirect) {
    // Reads binding_, as the parameter has been moved from.
    record_.Domain = binding_.Domain;
    record_.CertPath = binding_.CertPath;
    record_.KeyPath = binding_.KeyPath;
    record_.CertSource = "mirvo";
  }
  const db::Certificate& record() const { return record_; }

  Status check() override {
    if (!binding_.validate)
      return fail(NginxDeployError(reason::kNginxConfigFailed,
                                   Error("binding has no settings check")));
    if (auto ok = binding_.validate(); !ok)
      return fail(NginxDeployError(reason::kNginxConfigFailed, ok.error()));
    return {};
  }
  Result<std::string> deploy(const CheckedCertificate& cert) override {
    // Calling an empty std::function would throw, so a missing deploy becomes an ordinary failure.
    if (!binding_.deploy)
      return fail(NginxDeployError(reason::kBindingInvalid,
                                   Error("binding " + binding_.ID + " cannot be deployed")));
    return binding_.deploy(withFiles(record_, cert), redirect_);
  }

 private:
  TaskNginxBinding binding_;
  bool redirect_;
  db::Certificate record_;
};

// The domain's certificate-list record, deployed through its enabled
// "nginx:" section and then updated with the certificate's dates.
class SectionTarget final : public DeployTarget {
 public:
  SectionTarget(std::string domain, db::Certificate record)
      : domain_(std::move(domain)), record_(std::move(record)) {}

  // With the default hook the section is not enabled, so a domain that has only a record is
  // refused here.
  Status check() override {
    auto section = nginxOps().nginxSettingsFunc(domain_);
    if (!section) return fail(NginxDeployError(reason::kNginxConfigFailed, section.error()));
    if (!section->enabled)
      return fail(NginxDeployError(reason::kBindingInvalid, Error(kLegacyDeployRefused)));
    settings_ = section->settings;
    return {};
  }
  Result<std::string> deploy(const CheckedCertificate& cert) override {
    const db::Certificate record = withFiles(record_, cert);
    auto seen = nginxOps().deployNginxFunc(settings_, record);
    if (!seen) return seen;
    // Runs only after a successful deployment, so a failed one leaves the stored dates alone. If
    // the update fails, the task gets that error instead of the fingerprint.
    if (auto ok = recordDeployment(record, cert.leaf); !ok) return fail(ok.error());
    return seen;
  }

 private:
  std::string domain_;
  db::Certificate record_;
  NginxSettings settings_;
};

}  // namespace

// Under the default hook, a task without a binding id goes on to the stored record, while one
// naming an id ends "failed", so a named binding never falls back to the record.
TaskClaim claimNginxTask(const PendingTask& task) {
  auto binding = nginxOps().resolveTaskNginxBindingFunc(task.Domain, task.BindingID);
  if (!binding)
    return taskOutcome(task.TaskId, "failed", reason::kBindingInvalid, binding.error().text());
  if (*binding) {
    auto target = std::make_shared<BindingTarget>(std::move(**binding), task.Redirect);
    // The domain is read through the target because the binding has been moved into it.
    if (target->record().Domain.empty())
      return taskOutcome(task.TaskId, "skipped", reason::kNoLocalConfig);
    return target;
  }
  auto record = domainCertificateFunc(task.Domain);
  // Only a record that does not exist means "not configured here"; a store
  // that cannot be read is a failure the server must see as one.
  if (!record && !db::isMissingRecord(record.error()))
    return failedOutcome(task.TaskId, record.error());
  // A record with an empty domain is treated like a missing one.
  if (!record || record->Domain.empty())
    return taskOutcome(task.TaskId, "skipped", reason::kNoLocalConfig);
  return std::make_shared<SectionTarget>(task.Domain, std::move(*record));
}

}  // namespace korvane::agent
