// Request and reply records of the server protocol. Encoded compactly with
// keys in declaration order; keys marked "omitted when empty" are left out
// for "", 0, false or an empty list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace korvane::activation {

using Json = nlohmann::ordered_json;

// The server address and the key pair that sign every call after pairing.
struct Credentials {
  std::string apiURL, keyId, keySecret;
};

struct ActivateRequest {
  std::string Code, Hostname, AgentVersion;
};

struct ActivateResponse {
  std::string KeyId, KeySecret;
  int64_t HostId = 0;
};

struct SystemInfo {
  std::string OsName, Arch;
};

struct ServiceReport {
  std::string Kind, InstanceID, Version, Binary, Config, Prefix, Error;
};

// The members of a service report, in the order every writer puts them.
template <class Visit>
void visitServiceReport(const ServiceReport& r, Visit&& visit) {
  visit("kind", r.Kind);
  visit("instanceId", r.InstanceID);
  visit("version", r.Version);
  visit("binary", r.Binary);
  visit("config", r.Config);
  visit("prefix", r.Prefix);
  visit("error", r.Error);
}

struct DomainEntry {
  bool SafeDeploy = false;
  std::string BindingID, InstanceID, Mode, ConfigPath;
  bool Authorized = false;
  std::string Reason, Name;
  bool HasLocalConfig = false, SafeNginx = false;
  std::string BlockID;
  std::vector<std::string> ServerNames, Listens;
  bool Managed = false, AcmeHTTP = false, AcmeHTTPEligible = false;
  int64_t CertNotAfter = 0;
  std::string CertIssuer, PrepareError;
};

struct HeartbeatRequest {
  std::string Version, Platform;
  int64_t DeployProtocolVersion = 0;
  std::vector<std::string> Capabilities;
  std::string ApprovalMode;
  SystemInfo System;
  std::vector<ServiceReport> Services;
  int64_t CertCount = 0;
  std::vector<DomainEntry> Domains;
  std::vector<std::string> PublishedChallenges;
};

struct PendingTask {
  std::string ExpectedFingerprint, BindingID;
  int64_t TaskId = 0;
  std::string Domain;
  int64_t CertId = 0;
  bool Redirect = false;
};

struct Challenge {
  std::string Token, KeyAuthorization, BindingID;
};

struct PrepareItem {
  std::string BindingID;
};

struct HeartbeatConfig {
  int64_t HeartbeatInterval = 0;
};

struct HeartbeatResponseData {
  bool Ok = false;
  std::string ServerTime;
  std::vector<PendingTask> PendingTasks;
  std::vector<Challenge> Challenges;
  std::vector<PrepareItem> Prepare;
  HeartbeatConfig Config;
};

struct DeployCertificate {
  std::string Crt, Key, IC;
};

struct DeployResultRequest {
  int64_t TaskId = 0;
  std::string Status, ReasonCode, ErrorMessage, Fingerprint;
  int64_t VerifiedAt = 0;
  bool operator==(const DeployResultRequest&) const = default;
};

struct SiteDiscoveryRequest {
  std::vector<std::string> Domains;
  int64_t HttpsPort = 0;
};

struct SiteDiscoveryResponseData {
  int64_t Created = 0, Skipped = 0, Failed = 0, Total = 0;
};

// Encoders give the wire form; decoders read missing keys as empty values,
// ignore unknown keys, and fail on a value of the wrong JSON type.
Json toJson(const ActivateRequest& r);
Json toJson(const ServiceReport& r);
Json toJson(const DomainEntry& r);
Json toJson(const HeartbeatRequest& r);
Json toJson(const DeployResultRequest& r);
Json toJson(const SiteDiscoveryRequest& r);
Json toJson(const PendingTask& r);
Json toJson(const Challenge& r);
Json toJson(const HeartbeatResponseData& r);
Json toJson(const DeployCertificate& r);

Result<ActivateResponse> decodeActivateResponse(const Json& j);
Result<HeartbeatResponseData> decodeHeartbeatResponseData(const Json& j);
Result<DeployCertificate> decodeDeployCertificate(const Json& j);
Result<DeployResultRequest> decodeDeployResultRequest(const Json& j);
Result<SiteDiscoveryResponseData> decodeSiteDiscoveryResponseData(const Json& j);
Result<HeartbeatRequest> decodeHeartbeatRequest(const Json& j);

// Compact JSON text of a record, as sent on the wire.
std::string compact(const Json& j);
// The heartbeat's body: the text of compact(toJson(r)), written without a tree.
std::string heartbeatBody(const HeartbeatRequest& r);
// The same body from a request's fixed fields and its lists held elsewhere,
// so thousands of domain entries are written without being copied first.
struct HeartbeatParts {
  const HeartbeatRequest& head;  // its own lists are not read
  const std::vector<ServiceReport>& services;
  const std::vector<DomainEntry>& domains;
  const std::vector<std::string>& publishedChallenges;
};
std::string heartbeatBody(const HeartbeatParts& parts);

}  // namespace korvane::activation
