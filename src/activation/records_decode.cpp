/*
 * Turns parsed JSON trees into typed records, for the server's replies and also for records the
 * agent sends, such as heartbeats and deploy results. Each decoder first checks the shape of its
 * value, then fills a fresh local record and returns it only when every read succeeded, so a
 * caller gets a whole record or an error and no half-filled one. The decoders of list elements are
 * handed to readList by the two heartbeat decoders. The only shared state is a constant null
 * value.
 */
#include "activation/json_fields.h"
#include "activation/records.h"

namespace korvane::activation {
namespace {

using fields::all;
using fields::read;
using fields::readList;

Result<PendingTask> decodePendingTask(const Json& j) {
  if (auto s = fields::expectObject(j, "pending task"); !s) return fail(s.error());
  PendingTask t;
  // The braced list is evaluated in full, left to right, before all sees it, so a failed read does
  // not stop the later ones. That does no harm, since t is dropped on failure. The other decoders
  // that use all work the same way.
  if (auto s = all({read(j, "expectedFingerprint", t.ExpectedFingerprint),
                    read(j, "bindingId", t.BindingID), read(j, "taskId", t.TaskId),
                    read(j, "domain", t.Domain), read(j, "certId", t.CertId),
                    read(j, "redirect", t.Redirect)});
      !s)
    return fail(s.error());
  return t;
}

Result<Challenge> decodeChallenge(const Json& j) {
  if (auto s = fields::expectObject(j, "challenge"); !s) return fail(s.error());
  Challenge c;
  if (auto s = all({read(j, "token", c.Token), read(j, "keyAuthorization", c.KeyAuthorization),
                    read(j, "bindingId", c.BindingID)});
      !s)
    return fail(s.error());
  return c;
}

Result<PrepareItem> decodePrepareItem(const Json& j) {
  if (auto s = fields::expectObject(j, "prepare item"); !s) return fail(s.error());
  PrepareItem p;
  // With a single field there is nothing to combine, so the status of the read is tested directly.
  if (auto s = read(j, "bindingId", p.BindingID); !s) return fail(s.error());
  return p;
}

// The same keys appear in visitServiceReport and in the encoder, so a field added to ServiceReport
// has to be added in all three places.
Result<ServiceReport> decodeServiceReport(const Json& j) {
  if (auto s = fields::expectObject(j, "service"); !s) return fail(s.error());
  ServiceReport r;
  if (auto s = all({read(j, "kind", r.Kind), read(j, "instanceId", r.InstanceID),
                    read(j, "version", r.Version), read(j, "binary", r.Binary),
                    read(j, "config", r.Config), read(j, "prefix", r.Prefix),
                    read(j, "error", r.Error)});
      !s)
    return fail(s.error());
  return r;
}

// The keys must match those written by toJson for a DomainEntry. That encoder leaves out certain
// empty texts, empty lists and a zero certNotAfter; since a missing key reads as the empty value,
// such an entry still comes back unchanged.
Result<DomainEntry> decodeDomainEntry(const Json& j) {
  if (auto s = fields::expectObject(j, "domain entry"); !s) return fail(s.error());
  DomainEntry d;
  if (auto s = all({read(j, "safeDeploy", d.SafeDeploy),
                    read(j, "bindingId", d.BindingID),
                    read(j, "instanceId", d.InstanceID),
                    read(j, "mode", d.Mode),
                    read(j, "configPath", d.ConfigPath),
                    read(j, "authorized", d.Authorized),
                    read(j, "reason", d.Reason),
                    read(j, "name", d.Name),
                    read(j, "hasLocalConfig", d.HasLocalConfig),
                    read(j, "safeNginx", d.SafeNginx),
                    read(j, "blockId", d.BlockID),
                    read(j, "serverNames", d.ServerNames),
                    read(j, "listens", d.Listens),
                    read(j, "managed", d.Managed),
                    read(j, "acmeHttp", d.AcmeHTTP),
                    read(j, "acmeHttpEligible", d.AcmeHTTPEligible),
                    read(j, "certNotAfter", d.CertNotAfter),
                    read(j, "certIssuer", d.CertIssuer),
                    read(j, "prepareError", d.PrepareError)});
      !s)
    return fail(s.error());
  return d;
}

Result<SystemInfo> decodeSystemInfo(const Json& j) {
  if (auto s = fields::expectObject(j, "system"); !s) return fail(s.error());
  SystemInfo i;
  if (auto s = all({read(j, "osName", i.OsName), read(j, "arch", i.Arch)}); !s)
    return fail(s.error());
  return i;
}

// Looks a key up without copying. The result refers into j, or to a static null when j is not an
// object or lacks the key, so it must not outlive j. With {"a":1} and the key "b" the result is
// null, which expectObject lets pass, and a missing sub-object therefore decodes as an empty
// record.
const Json& member(const Json& j, const char* key) {
  // Static because a reference to it is returned; an automatic object would be gone by the time
  // the caller reads it.
  static const Json kNull;
  if (!j.is_object()) return kNull;
  // find is needed here because operator[] on a const object requires the key to exist.
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

}  // namespace

Result<ActivateResponse> decodeActivateResponse(const Json& j) {
  if (auto s = fields::expectObject(j, "credentials"); !s) return fail(s.error());
  ActivateResponse r;
  // Success only means that the types were right: {} decodes to empty texts and HostId 0, so a
  // caller that needs real credentials has to test for them.
  if (auto s = all({read(j, "keyId", r.KeyId), read(j, "keySecret", r.KeySecret),
                    read(j, "hostId", r.HostId)});
      !s)
    return fail(s.error());
  return r;
}

Result<HeartbeatResponseData> decodeHeartbeatResponseData(const Json& j) {
  if (auto s = fields::expectObject(j, "data"); !s) return fail(s.error());
  HeartbeatResponseData d;
  // config is a nested object, so it is fetched and checked before the reads below, the last of
  // which takes its value from config and not from j. A reply without config leaves
  // HeartbeatInterval at 0.
  const Json& config = member(j, "config");
  if (auto s = fields::expectObject(config, "config"); !s) return fail(s.error());
  if (auto s = all({read(j, "ok", d.Ok), read(j, "serverTime", d.ServerTime),
                    readList(j, "pendingTasks", d.PendingTasks, decodePendingTask),
                    readList(j, "challenges", d.Challenges, decodeChallenge),
                    readList(j, "prepare", d.Prepare, decodePrepareItem),
                    read(config, "heartbeatInterval", d.Config.HeartbeatInterval)});
      !s)
    return fail(s.error());
  return d;
}

Result<DeployCertificate> decodeDeployCertificate(const Json& j) {
  if (auto s = fields::expectObject(j, "data"); !s) return fail(s.error());
  DeployCertificate c;
  if (auto s = all({read(j, "crt", c.Crt), read(j, "key", c.Key), read(j, "ic", c.IC)}); !s)
    return fail(s.error());
  return c;
}

Result<DeployResultRequest> decodeDeployResultRequest(const Json& j) {
  if (auto s = fields::expectObject(j, "result"); !s) return fail(s.error());
  DeployResultRequest r;
  // The encoder omits reasonCode, errorMessage and fingerprint when empty and verifiedAt when 0.
  // They read back as just those values, so a decoded result compares equal to the one that was
  // encoded.
  if (auto s = all({read(j, "taskId", r.TaskId), read(j, "status", r.Status),
                    read(j, "reasonCode", r.ReasonCode), read(j, "errorMessage", r.ErrorMessage),
                    read(j, "fingerprint", r.Fingerprint), read(j, "verifiedAt", r.VerifiedAt)});
      !s)
    return fail(s.error());
  return r;
}

Result<SiteDiscoveryResponseData> decodeSiteDiscoveryResponseData(const Json& j) {
  if (auto s = fields::expectObject(j, "data"); !s) return fail(s.error());
  SiteDiscoveryResponseData d;
  if (auto s = all({read(j, "created", d.Created), read(j, "skipped", d.Skipped),
                    read(j, "failed", d.Failed), read(j, "total", d.Total)});
      !s)
    return fail(s.error());
  return d;
}

Result<HeartbeatRequest> decodeHeartbeatRequest(const Json& j) {
  if (auto s = fields::expectObject(j, "heartbeat"); !s) return fail(s.error());
  HeartbeatRequest r;
  // system is decoded on its own ahead of the other fields, so its failure is reported first and
  // is wrapped with the name of the member it came from.
  auto system = decodeSystemInfo(member(j, "system"));
  if (!system) return failWrap("\"system\"", std::move(system.error()));
  r.System = std::move(*system);
  // The encoder leaves out domains when there are none; that and an empty array both give an empty
  // list here.
  if (auto s = all({read(j, "version", r.Version), read(j, "platform", r.Platform),
                    read(j, "deployProtocolVersion", r.DeployProtocolVersion),
                    read(j, "capabilities", r.Capabilities),
                    read(j, "approvalMode", r.ApprovalMode),
                    readList(j, "services", r.Services, decodeServiceReport),
                    read(j, "certCount", r.CertCount),
                    readList(j, "domains", r.Domains, decodeDomainEntry),
                    read(j, "publishedChallenges", r.PublishedChallenges)});
      !s)
    return fail(s.error());
  return r;
}

}  // namespace korvane::activation
