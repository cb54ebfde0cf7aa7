// What a claimed target offers the task road (agent/task_road.h): the name
// its certificate is checked against, its lock, a settings check before the
// fetch, the deployment, how a failure reads and what follows a reported
// success. Each target's operation set claims tasks: not mine, a refusal
// (the outcome that ends the task), or a target.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "activation/records.h"
#include "platform/error.h"

namespace korvane::agent {

// The task's certificate after its checks.
struct CheckedCertificate {
  std::string crt, key, ic;
  std::string chain;  // crt with ic appended unless it holds it already
  const X509* leaf = nullptr;
};

// How the intermediate is appended to the certificate.
enum class ChainJoin {
  Plain,       // certificate, "\n", intermediate
  TrimmedEnd,  // the certificate's trailing newlines dropped first
};

// The lock a deployment holds, and whether it is still held while the
// outcome is reported (so the next deployment never overtakes the report).
struct LockPolicy {
  std::mutex* lock = nullptr;
  bool heldUntilReported = false;
};

// Where on the road a failure happened.
enum class TaskStep { Check, Fetch, Certificate, Deploy };

struct TaskFailure {
  std::string reasonCode, message;
};

class DeployTarget {
 public:
  virtual ~DeployTarget() = default;

  // The name the fetched certificate must be valid for.
  virtual std::string certificateName(const activation::PendingTask& task) const;
  // By default the deploy lock, let go before the report.
  virtual LockPolicy lockPolicy() const;
  virtual ChainJoin chainJoin() const { return ChainJoin::Plain; }
  // Under the lock, before anything is fetched.
  virtual Status check() { return {}; }
  // Returns the fingerprint the target serves afterwards.
  virtual Result<std::string> deploy(const CheckedCertificate& cert) = 0;
  // By default the cause read as a fetch ("fetch: …") or certificate
  // ("certificate_invalid: …") failure by its step, with reasonCodeFor's code.
  virtual TaskFailure failure(TaskStep step, const Error& cause) const;
  // Asked only once a stop was requested: true when the stop ended the
  // deployment, which then leaves the task for later without an outcome.
  virtual bool endedByStop(const Error&) const { return false; }
  // After a success was reported, outside the lock.
  virtual void afterSuccess() {}
};

struct NotMine {};
using TaskClaim =
    std::variant<NotMine, activation::DeployResultRequest, std::shared_ptr<DeployTarget>>;

}  // namespace korvane::agent
