/*
 * Sends each request as a JSON POST through postJson and turns the reply into a typed result or an
 * error text. A constexpr Call holds the path, time limit and size limits of each endpoint.
 * Activate goes out without a token and judges its reply strictly; the other calls sign with the
 * key id and secret that pairing returned. Heartbeat, ReportDeployResult and PostSiteDiscovery run
 * through signedCall, while FetchDeployCertificate uses the same lower helpers but words its own
 * failures. Nothing is kept between calls.
 */
#include "activation/client.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "activation/server_address.h"
#include "activation/system_info.h"
#include "activation/transport.h"
#include "activation/wire.h"
#include "platform/system.h"
#include "util/token.h"
#include "util/trim.h"

namespace korvane::activation {
namespace {

using namespace std::chrono_literals;
constexpr size_t kMiB = 1024 * 1024;

struct Call {
  const char* path;
  const char* name;  // how its failures begin
  std::chrono::seconds timeout;
  // Handed to the transport and also quoted in the too-large error, so both speak of the same
  // limit.
  size_t okLimit;
  size_t errorLimit;  // 0 when the body of a failed status is not shown
};

// A failed status shows at most this much of its body, which is logged on
// every failed send.
constexpr size_t kErrorBodyLimit = 4096;

// Activate reports a failed status by number alone, hence the 0 for the error body.
constexpr Call kActivate{"/api/agent/activate", "activation", 30s, kMiB, 0};
constexpr Call kHeartbeat{"/api/agent/heartbeat", "heartbeat", 10s, 8 * kMiB, kErrorBodyLimit};
constexpr Call kDeployCert{"/api/agent/deploy/cert", "deploy/cert", 30s, 2 * kMiB, 0};
constexpr Call kDeployResult{"/api/agent/deploy/result", "deploy/result", 10s, kMiB,
                             kErrorBodyLimit};
constexpr Call kSiteDiscovery{"/api/agent/site-discovery", "site-discovery", 15s, kMiB,
                              kErrorBodyLimit};

Result<util::HttpReply> post(const Call& call, const std::string& apiURL, std::string body,
                             std::string token) {
  return postJson(PostRequest{callAddress(apiURL, call.path), std::move(body), std::move(token),
                              call.timeout, call.okLimit, call.errorLimit});
}

// Chosen for a Json body. Text that is already JSON must reach the overload above, because
// wrapping it in Json would send it as one quoted string.
Result<util::HttpReply> post(const Call& call, const std::string& apiURL, const Json& body,
                             std::string token) {
  return post(call, apiURL, compact(body), std::move(token));
}

// Forwards the body with its own type, which picks the post overload: std::string goes out as it
// is, Json is serialised first. A new token is built for each request.
template <class Body>
Result<util::HttpReply> postSigned(const Call& call, const Credentials& creds, Body&& body) {
  return post(call, creds.apiURL, std::forward<Body>(body),
              util::GetEncodeToken(creds.keyId, creds.keySecret));
}

// The envelope of the first JSON value of a 200 reply. A value that ends
// within the limit decodes even when more followed.
Result<Envelope> firstEnvelope(const util::HttpReply& reply, size_t limit) {
  // Parsing comes first, so a value that arrived whole counts despite a later read error. When
  // none can be parsed, a broken read or a cut-off body is named ahead of the parse error, which
  // would only be its symptom.
  auto value = firstJsonValue(reply.body);
  if (!value) {
    if (reply.readError) return fail(*reply.readError);
    if (reply.overLimit) return fail(util::httpReplyTooLarge(limit));
    return fail(std::move(value.error()));
  }
  return decodeEnvelope(std::move(*value));
}

// The server's text on one line: control characters become spaces, so what
// it sends cannot start log lines of its own.
std::string oneLine(std::string body) {
  // The cast matters where char is signed: the bytes of UTF-8 text from 0x80 up would otherwise
  // compare below 0x20 and be blanked. "a\nb" becomes "a b".
  for (char& c : body)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return body;
}

// The steps the signed calls share; their failures read "<name> http
// <status>: <body>", "<name> decode: ..." and "<name> api: <message>".
// decode(data) -> Result<T> runs before the API code is checked.
template <class Body, class Decode>
auto signedCall(const Call& call, const Credentials& creds, const Body& body, Decode decode)
    -> decltype(decode(std::declval<const Json&>())) {
  auto reply = postSigned(call, creds, body);
  if (!reply) return fail(std::move(reply.error()));
  if (reply->status != 200)
    return fail(fmt::format("{} http {}: {}", call.name, reply->status, oneLine(reply->body)));
  const std::string decodeFailed = fmt::format("{} decode", call.name);
  auto env = firstEnvelope(*reply, call.okLimit);
  if (!env) return failWrap(decodeFailed, std::move(env.error()));
  auto data = decode(env->Data);
  if (!data) return failWrap(decodeFailed, std::move(data.error()));
  // Since decoding has already passed, a reply with a non-zero code and malformed data fails as
  // "decode", not as "api".
  if (env->Code != 0) return fail(fmt::format("{} api: {}", call.name, oneLine(env->Message)));
  return data;
}

}  // namespace

Result<ActivateResponse> Activate(const std::string& apiURL, const std::string& code,
                                  const std::string& hostname, const std::string& agentVersion) {
  // A blank name such as "  " falls back to the platform's host name, and to "unknown" when that
  // is blank too, so the request never carries an empty host.
  std::string host = util::trimSpace(hostname);
  if (host.empty()) host = util::trimSpace(platform::hostName());
  if (host.empty()) host = "unknown";

  // The token is empty because the credentials that sign requests only come back in this reply.
  auto reply = post(kActivate, apiURL, toJson(ActivateRequest{code, host, agentVersion}), "");
  if (!reply) {
    // A refused address keeps its own error, as no connection was at fault; other send failures
    // get the "connect failed" prefix.
    if (reply.error().has<BadAddress>()) return fail(std::move(reply.error()));
    return failWrap("connect failed", std::move(reply.error()));
  }
  if (reply->status != 200) return fail(fmt::format("{} HTTP {}", kActivate.name, reply->status));
  // Stricter than firstEnvelope: a read error or an oversized body rejects the reply even if a
  // complete JSON value had already arrived.
  if (reply->readError) return failWrap("activation response read failed", *reply->readError);
  if (reply->overLimit)
    return failWrap("invalid activation response JSON",
                    util::httpReplyTooLarge(kActivate.okLimit));
  auto value = wholeJsonValue(reply->body);
  if (!value) return failWrap("invalid activation response JSON", std::move(value.error()));
  auto env = decodeEnvelope(std::move(*value));
  if (!env) return failWrap("invalid activation response JSON", std::move(env.error()));
  // Msg is the fallback text, used only when Message is empty.
  if (env->Code != 0)
    return fail("activation failed: " + (env->Message.empty() ? env->Msg : env->Message));
  auto creds = decodeActivateResponse(env->Data);
  if (!creds) return failWrap("invalid activation credentials response", std::move(creds.error()));
  // A zero code is not enough to count as paired: both key parts must be non-empty and the host id
  // positive.
  if (creds->KeyId.empty() || creds->KeySecret.empty() || creds->HostId <= 0)
    return fail("activation response is missing host credentials");
  return creds;
}

Result<HeartbeatResponseData> Heartbeat(const Credentials& creds, const std::string& version,
                                        const std::string& approvalMode,
                                        const std::vector<ServiceReport>& services,
                                        const std::vector<DomainEntry>& domains,
                                        const std::vector<std::string>& publishedChallenges) {
  // Built as finished text, so signedCall sends it without going through a Json tree.
  std::string body =
      BuildHeartbeatBody(version, approvalMode, services, domains, publishedChallenges);
  return signedCall(kHeartbeat, creds, body, decodeHeartbeatResponseData);
}

Result<DeployCertificate> FetchDeployCertificate(const Credentials& creds, int64_t taskId) {
  // Kept apart from signedCall because its errors differ: a failed status gives only the number,
  // in line with the zero errorLimit of kDeployCert.
  auto reply = postSigned(kDeployCert, creds, Json{{"taskId", taskId}});
  if (!reply) return fail(std::move(reply.error()));
  if (reply->status != 200)
    return fail(fmt::format("{} HTTP {}", kDeployCert.name, reply->status));
  auto env = firstEnvelope(*reply, kDeployCert.okLimit);
  if (!env) return failWrap("invalid deploy certificate response", std::move(env.error()));
  auto cert = decodeDeployCertificate(env->Data);
  if (!cert) return failWrap("invalid deploy certificate response", std::move(cert.error()));
  if (env->Code != 0) return fail("deploy certificate request rejected: " + env->Message);
  // Certificate and key are only useful as a pair, so a successful reply lacking either one is
  // still a failure.
  if (cert->Crt.empty() || cert->Key.empty()) return fail("empty deploy certificate");
  return cert;
}

Status ReportDeployResult(const Credentials& creds, const DeployResultRequest& result) {
  // The decoder accepts whatever data comes back; the HTTP status, the envelope and the API code
  // still decide the outcome.
  return signedCall(kDeployResult, creds, toJson(result), [](const Json&) -> Status { return {}; });
}

Result<SiteDiscoveryResponseData> PostSiteDiscovery(const Credentials& creds,
                                                    const std::vector<std::string>& domains,
                                                    int64_t httpsPort) {
  return signedCall(kSiteDiscovery, creds, toJson(SiteDiscoveryRequest{domains, httpsPort}),
                    decodeSiteDiscoveryResponseData);
}

}  // namespace korvane::activation
