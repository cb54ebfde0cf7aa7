// The client of the server's five calls. Stateless: pairing takes the server
// address, every other call the credentials it returned.
#pragma once

#include <string>
#include <vector>

#include "activation/records.h"
#include "platform/error.h"

namespace korvane::activation {

Result<ActivateResponse> Activate(const std::string& apiURL, const std::string& code,
                                  const std::string& hostname, const std::string& agentVersion);

Result<HeartbeatResponseData> Heartbeat(const Credentials& creds, const std::string& version,
                                        const std::string& approvalMode,
                                        const std::vector<ServiceReport>& services,
                                        const std::vector<DomainEntry>& domains,
                                        const std::vector<std::string>& publishedChallenges);

Result<DeployCertificate> FetchDeployCertificate(const Credentials& creds, int64_t taskId);

Status ReportDeployResult(const Credentials& creds, const DeployResultRequest& result);

Result<SiteDiscoveryResponseData> PostSiteDiscovery(const Credentials& creds,
                                                    const std::vector<std::string>& domains,
                                                    int64_t httpsPort);

HeartbeatRequest BuildHeartbeatRequest(const std::string& version, const std::string& approvalMode,
                                       const std::vector<ServiceReport>& services,
                                       const std::vector<DomainEntry>& domains,
                                       const std::vector<std::string>& publishedChallenges);
// heartbeatBody of BuildHeartbeatRequest's request, without copying the lists.
std::string BuildHeartbeatBody(const std::string& version, const std::string& approvalMode,
                               const std::vector<ServiceReport>& services,
                               const std::vector<DomainEntry>& domains,
                               const std::vector<std::string>& publishedChallenges);

SystemInfo CurrentSystemInfo();

// Whether an address may carry the key secret: https, or plain http only to
// a loopback host. Pairing refuses any other address.
Status checkServerAddress(const std::string& apiURL);

}  // namespace korvane::activation
