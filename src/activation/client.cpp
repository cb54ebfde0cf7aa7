#include "activation/client.h"

#include <fmt/format.h>

#include <chrono>

#include "activation/server_address.h"
#include "activation/system_info.h"
#include "activation/transport.h"
#include "activation/wire.h"
#include "platform/system.h"
#include "util/token.h"

namespace korvane::activation {
namespace {

using namespace std::chrono_literals;
constexpr size_t kMiB = 1024 * 1024;

struct Call {
  const char* path;
  std::chrono::seconds timeout;
  size_t okLimit;
  size_t errorLimit;  // 0 when the body of a failed status is not shown
};

constexpr Call kActivate{"/api/agent/activate", 30s, kMiB, 0};
constexpr Call kHeartbeat{"/api/agent/heartbeat", 10s, 8 * kMiB, 4096};
constexpr Call kDeployCert{"/api/agent/deploy/cert", 30s, 2 * kMiB, 0};
constexpr Call kDeployResult{"/api/agent/deploy/result", 10s, kMiB, kMiB};
constexpr Call kSiteDiscovery{"/api/agent/site-discovery", 15s, kMiB, kMiB};

Result<PostReply> post(const Call& call, const std::string& apiURL, const Json& body,
                       std::string token) {
  return postJson(PostRequest{callAddress(apiURL, call.path), compact(body), std::move(token),
                              call.timeout, call.okLimit, call.errorLimit});
}

Result<PostReply> postSigned(const Call& call, const std::string& apiURL, const Json& body,
                             const std::string& keyId, const std::string& keySecret) {
  return post(call, apiURL, body, util::GetEncodeToken(keyId, keySecret));
}

Error overLimitError(size_t limit) {
  return Error(fmt::format("reply larger than {} bytes", limit));
}

// The envelope of the first JSON value of a 200 reply. A value that ends
// within the limit decodes even when more followed.
Result<Envelope> firstEnvelope(const PostReply& reply, size_t limit) {
  auto value = firstJsonValue(reply.body);
  if (!value) {
    if (reply.readError) return fail(*reply.readError);
    if (reply.overLimit) return fail(overLimitError(limit));
    return fail(std::move(value.error()));
  }
  return decodeEnvelope(std::move(*value));
}

}  // namespace

Result<ActivateResponse> Activate(const std::string& apiURL, const std::string& code,
                                  const std::string& hostname, const std::string& agentVersion) {
  std::string host = trimSpace(hostname);
  if (host.empty()) host = trimSpace(platform::hostName());
  if (host.empty()) host = "unknown";

  auto reply = post(kActivate, apiURL, toJson(ActivateRequest{code, host, agentVersion}), "");
  if (!reply) {
    if (reply.error().has<BadAddress>()) return fail(std::move(reply.error()));
    return failWrap("connect failed", std::move(reply.error()));
  }
  if (reply->status != 200) return fail(fmt::format("activation HTTP {}", reply->status));
  if (reply->readError) return failWrap("activation response read failed", *reply->readError);
  if (reply->overLimit)
    return failWrap("invalid activation response JSON", overLimitError(kActivate.okLimit));
  auto value = wholeJsonValue(reply->body);
  if (!value) return failWrap("invalid activation response JSON", std::move(value.error()));
  auto env = decodeEnvelope(std::move(*value));
  if (!env) return failWrap("invalid activation response JSON", std::move(env.error()));
  if (env->Code != 0)
    return fail("activation failed: " + (env->Message.empty() ? env->Msg : env->Message));
  auto creds = decodeActivateResponse(env->Data);
  if (!creds) return failWrap("invalid activation credentials response", std::move(creds.error()));
  if (creds->KeyId.empty() || creds->KeySecret.empty() || creds->HostId <= 0)
    return fail("activation response is missing host credentials");
  return creds;
}

Result<HeartbeatResponseData> Heartbeat(const std::string& apiURL, const std::string& keyId,
                                        const std::string& keySecret, const std::string& version,
                                        const std::string& approvalMode,
                                        const std::vector<ServiceReport>& services,
                                        const std::vector<DomainEntry>& domains,
                                        const std::vector<std::string>& publishedChallenges) {
  Json body = toJson(
      BuildHeartbeatRequest(version, approvalMode, services, domains, publishedChallenges));
  auto reply = postSigned(kHeartbeat, apiURL, body, keyId, keySecret);
  if (!reply) return fail(std::move(reply.error()));
  if (reply->status != 200)
    return fail(fmt::format("heartbeat http {}: {}", reply->status, reply->body));
  auto env = firstEnvelope(*reply, kHeartbeat.okLimit);
  if (!env) return failWrap("heartbeat decode", std::move(env.error()));
  auto data = decodeHeartbeatResponseData(env->Data);
  if (!data) return failWrap("heartbeat decode", std::move(data.error()));
  if (env->Code != 0) return fail("heartbeat api: " + env->Message);
  return data;
}

Result<DeployCertificate> FetchDeployCertificate(const std::string& apiURL,
                                                 const std::string& keyId,
                                                 const std::string& keySecret, int64_t taskId) {
  auto reply = postSigned(kDeployCert, apiURL, Json{{"taskId", taskId}}, keyId, keySecret);
  if (!reply) return fail(std::move(reply.error()));
  if (reply->status != 200) return fail(fmt::format("deploy/cert HTTP {}", reply->status));
  auto env = firstEnvelope(*reply, kDeployCert.okLimit);
  if (!env) return failWrap("invalid deploy certificate response", std::move(env.error()));
  auto cert = decodeDeployCertificate(env->Data);
  if (!cert) return failWrap("invalid deploy certificate response", std::move(cert.error()));
  if (env->Code != 0) return fail("deploy certificate request rejected: " + env->Message);
  if (cert->Crt.empty() || cert->Key.empty()) return fail("empty deploy certificate");
  return cert;
}

Status ReportDeployResult(const std::string& apiURL, const std::string& keyId,
                          const std::string& keySecret, const DeployResultRequest& result) {
  auto reply = postSigned(kDeployResult, apiURL, toJson(result), keyId, keySecret);
  if (!reply) return fail(std::move(reply.error()));
  if (reply->status != 200)
    return fail(fmt::format("deploy/result http {}: {}", reply->status, reply->body));
  auto env = firstEnvelope(*reply, kDeployResult.okLimit);
  if (!env) return failWrap("deploy/result decode", std::move(env.error()));
  if (env->Code != 0) return fail("deploy/result api: " + env->Message);
  return {};
}

Result<SiteDiscoveryResponseData> PostSiteDiscovery(const std::string& apiURL,
                                                    const std::string& keyId,
                                                    const std::string& keySecret,
                                                    const std::vector<std::string>& domains,
                                                    int64_t httpsPort) {
  auto reply = postSigned(kSiteDiscovery, apiURL, toJson(SiteDiscoveryRequest{domains, httpsPort}),
                          keyId, keySecret);
  if (!reply) return fail(std::move(reply.error()));
  if (reply->status != 200)
    return fail(fmt::format("site-discovery http {}: {}", reply->status, reply->body));
  auto env = firstEnvelope(*reply, kSiteDiscovery.okLimit);
  if (!env) return failWrap("site-discovery decode", std::move(env.error()));
  auto data = decodeSiteDiscoveryResponseData(env->Data);
  if (!data) return failWrap("site-discovery decode", std::move(data.error()));
  if (env->Code != 0) return fail("site-discovery api: " + env->Message);
  return data;
}

}  // namespace korvane::activation
