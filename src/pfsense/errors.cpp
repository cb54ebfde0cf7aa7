/*
 * Builds the typed errors for pfSense failures and turns an error chain into the sentence an
 * operator reads. The builders attach a detail record beside the text; Reason and Describe look
 * for those records in the chain, with a few substring tests for causes known by their wording.
 * Describe returns at its first match, so the order of its tests decides which sentence wins when
 * a chain carries several records.
 */
#include "pfsense/errors.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

#include "pfsense/context.h"
#include "util/http_client.h"
#include "util/shown_text.h"
#include "util/strings.h"

namespace korvane::pfsense {
namespace {

// Sentences by the device's reason code. A code without an entry is shown with the device's own
// message instead, see remoteText.
const std::map<std::string, std::string>& englishReasons() {
  static const std::map<std::string, std::string> table = {
      {"pfsense_shared_cert", "Certificate is shared with services other than HAProxy on pfSense"},
      {"pfsense_pending_changes",
       "HAProxy has pending changes; apply or discard them on pfSense before retrying"},
      {"pfsense_unsafe_apply",
       "HAProxy transparent client IP would reload the firewall; automatic deployment refused"},
      {"pfsense_haproxy_config_invalid",
       "Existing HAProxy configuration failed validation; stopped without changes"},
      {"pfsense_config_changed",
       "pfSense certificate or configuration changed; stopped without changes. Refresh and retry"},
      {"pfsense_reconcile_required",
       "Unfinished deployment transactions on pfSense; reconcile manually before removing "
       "/root/brisval/tx-*.json"},
      {"pfsense_rollback_failed",
       "Deployment and automatic rollback failed; inspect HAProxy on pfSense immediately"},
      {"pfsense_reload_failed", "HAProxy validation or reload failed"},
      {"pfsense_verify_mismatch", "HAProxy is not serving the new certificate"},
      {"pfsense_refid_not_found", "Certificate not found on pfSense"},
      {"certificate_invalid", "Certificate or private key failed validation on pfSense"},
      {"pfsense_protocol", "Remote pfSense program failed"},
      {"pfsense_names_dropped",
       "New certificate omits existing domains; stopped without changes to prevent loss of "
       "certificate coverage"},
      {"pfsense_cert_unloadable",
       "HAProxy cannot load the new certificate or key (possibly unsupported by old OpenSSL); "
       "stopped without changes"},
  };
  return table;
}

// Takes the table's sentence, or the device's message for an unlisted code, and appends the
// details. For pfsense_shared_cert with Uses "a" and "b" and RolledBack set, the sentence is
// followed by " (a, b); previous certificate restored automatically".
std::string remoteText(const RemoteError& r) {
  auto& table = englishReasons();
  auto it = table.find(r.Reason);
  std::string text = it != table.end() ? it->second : r.Message;
  if (r.Reason == "pfsense_names_dropped" && !r.Names.empty()) text += ": " + util::joined(r.Names, ", ");
  if (r.Reason == "pfsense_shared_cert" && !r.Uses.empty()) text += " (" + util::joined(r.Uses, ", ") + ")";
  if (r.RolledBack) text += "; previous certificate restored automatically";
  // The table's sentence for this code says only that the program failed, so the device's message
  // is the part that tells why.
  if (r.Reason == reason::kProtocol && !r.Message.empty()) text += ": " + r.Message;
  return text;
}

// Case-sensitive search in the error's whole text, so a change of wording where the error is made
// can change what Describe returns.
bool textHas(const Error& e, std::string_view what) {
  return e.text().find(what) != std::string::npos;
}

}  // namespace

Error apiError(int status, std::string message) {
  APIError d;
  d.Status = status;
  d.Message = message;
  return Error::typed(std::move(d), fmt::format("pfsense api {}: {}", status, message));
}

Error remoteError(RemoteError detail) {
  // Built before the return because detail is moved into the record there.
  std::string text = detail.Reason + ": " + detail.Message;
  return Error::typed(std::move(detail), std::move(text));
}

Error remoteError(std::string reason, std::string message) {
  RemoteError r;
  r.Reason = std::move(reason);
  r.Message = std::move(message);
  return remoteError(std::move(r));
}

// The code ends up in two places: as a prefix of the text, such as "[pfsense_reload_failed] ", and
// in the DeployErr record, from which Reason reads it without parsing. The prefix is made first
// because reasonCode is moved into the record afterwards.
Error deployErr(std::string reasonCode, Error cause) {
  Error shown = Error::wrapIn("[" + reasonCode + "] ", std::move(cause));
  DeployErr d;
  d.Reason = std::move(reasonCode);
  return Error::typed(std::move(d), "", std::move(shown));
}

Error restProtocolError(std::string message) {
  RESTProtocolError d;
  d.Message = message;
  return Error::typed(std::move(d), "pfsense api: " + message);
}

Error hostKeyMismatchError() {
  return Error::typed(HostKeyMismatch{},
                      "pfSense SSH host key does not match the pinned fingerprint");
}

Error sshUnavailableError() {
  return Error::typed(SSHUnavailable{}, "pfSense over SSH is not available in this build");
}

std::string Reason(const Error& e) {
  auto* d = e.find<DeployErr>();
  return d ? d->Reason : std::string();
}

std::string Describe(const Error* e) {
  if (!e) return {};
  // What the device said is shown and logged with its control characters
  // escaped.
  if (auto* r = e->find<RemoteError>()) return util::escapeControls(remoteText(*r));
  // The text is made afresh, so that prefixes wrapped around the error on its way up are not
  // shown.
  if (auto* u = e->find<SSHUnavailable>(); u) return sshUnavailableError().text();
  // A read-back of another certificate is no connection failure.
  if (Reason(*e) == reason::kVerifyMismatch && !e->has<APIError>())
    return "The certificate read back from pfSense differs from the one deployed";
  // Tested ahead of the timeout and the general connection sentence, so a changed host key is
  // named even when the chain also holds one of those causes.
  if (e->has<HostKeyMismatch>())
    return "SSH host fingerprint mismatch; connection refused. If pfSense was reinstalled or its "
           "key changed, verify and register the new fingerprint with pfsense add";
  if (textHas(*e, "unable to authenticate"))
    return "pfSense rejected the SSH key; add the public key to this user's Authorized SSH Keys "
           "and enable SSH";
  if (auto* p = e->find<RESTProtocolError>())
    return "pfSense REST API gave an answer that cannot be used safely: " +
           util::escapeControls(p->Message);
  auto* failure = e->find<util::HttpFailure>();
  using Kind = util::HttpFailure::Kind;
  // A timeout has two sources: the context's deadline, or the HTTP client's own limit reported as
  // a failure kind. Both read the same to the operator.
  if (e->has<DeadlineExceeded>() || (failure && failure->kind == Kind::Timeout))
    return "Connection to pfSense timed out";
  // 401, 403 and 404 get advice; another status shows its number alone, so 500 gives "pfSense API
  // returned error 500" and the API's Message is left out.
  if (auto* a = e->find<APIError>()) {
    if (a->Status == 401 || a->Status == 403)
      return "pfSense rejected the API key (invalid key or insufficient permissions)";
    if (a->Status == 404)
      return "REST API not found on pfSense; use SSH for older devices, or install "
             "pfSense-pkg-RESTAPI v2";
    return fmt::format("pfSense API returned error {}", a->Status);
  }
  if (auto* big = e->find<util::HttpReplyTooLarge>())
    return fmt::format("pfSense reply was too large (more than {} bytes)", big->limit);
  // Certificate trouble is known by the client's failure kind or by wording; the libcurl exchange
  // puts "tls: " before a failed verification, which the text test finds.
  if ((failure && failure->kind == Kind::TlsVerify) || textHas(*e, "x509:") || textHas(*e, "tls:"))
    return "Cannot verify pfSense HTTPS certificate (use --insecure-skip-verify for a trusted "
           "self-signed certificate)";
  // Reached by a chain with no record or wording tested above.
  return "Cannot connect to pfSense";
}

}  // namespace korvane::pfsense
