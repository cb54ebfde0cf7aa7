// The client of the server's five calls. Stateless: each call takes the
// server address and, all but pairing, the key id and secret.
#pragma once

#include <string>
#include <vector>

#include "activation/records.h"
#include "platform/error.h"

namespace korvane::activation {

Result<ActivateResponse> Activate(const std::string& apiURL, const std::string& code,
                                  const std::string& hostname, const std::string& agentVersion);

Result<HeartbeatResponseData> Heartbeat(const std::string& apiURL, const std::string& keyId,
                                        const std::string& keySecret, const std::string& version,
                                        const std::string& approvalMode,
                                        const std::vector<ServiceReport>& services,
                                        const std::vector<DomainEntry>& domains,
                                        const std::vector<std::string>& publishedChallenges);

Result<DeployCertificate> FetchDeployCertificate(const std::string& apiURL,
                                                 const std::string& keyId,
                                                 const std::string& keySecret, int64_t taskId);

Status ReportDeployResult(const std::string& apiURL, const std::string& keyId,
                          const std::string& keySecret, const DeployResultRequest& result);

Result<SiteDiscoveryResponseData> PostSiteDiscovery(const std::string& apiURL,
                                                    const std::string& keyId,
                                                    const std::string& keySecret,
                                                    const std::vector<std::string>& domains,
                                                    int64_t httpsPort);

HeartbeatRequest BuildHeartbeatRequest(const std::string& version, const std::string& approvalMode,
                                       const std::vector<ServiceReport>& services,
                                       const std::vector<DomainEntry>& domains,
                                       const std::vector<std::string>& publishedChallenges);

SystemInfo CurrentSystemInfo();

// Whether an address may carry the key secret: https, or plain http only to
// a loopback host. Pairing refuses any other address.
Status checkServerAddress(const std::string& apiURL);

}  // namespace korvane::activation
