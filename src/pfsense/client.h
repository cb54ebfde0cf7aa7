// The REST client of one device (REST API version 2): every call with its
// retries, and the records the agent reads from the answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pfsense/context.h"
#include "platform/error.h"

namespace korvane::pfsense {

struct TLSConfig {
  std::string caFile;  // roots to verify the device against instead of the system's
};

struct ClientConfig {
  std::string BaseURL;
  std::string APIKey;
  bool VerifyTLS = true;
  std::chrono::milliseconds Timeout{15000};
  int Retries = 2;
  std::chrono::milliseconds Backoff{1000};
  std::optional<TLSConfig> TLS;
};

struct CertSummary {
  std::optional<int64_t> ID;  // none when the device listed none
  std::string RefID, Descr, Type;
};
struct CertificateDetail : CertSummary {
  std::string Crt;
};
struct CertificatePayload : CertificateDetail {
  std::string Prv;
};
struct Frontend {
  std::string Name;
  std::vector<std::string> CertRef;
};

class Client {
 public:
  explicit Client(ClientConfig config) : config_(std::move(config)) {}
  const ClientConfig& config() const { return config_; }

  // One call with retries; target null: the answer is not read.
  Status doJSON(const Context& ctx, const std::string& method, const std::string& path,
                const nlohmann::json* body, nlohmann::json* target) const;

  Result<std::vector<CertSummary>> ListCertificates(const Context& ctx) const;
  Result<std::vector<CertificateDetail>> ListCertificateDetails(const Context& ctx) const;
  Result<CertificatePayload> GetCertificateByID(const Context& ctx, int64_t id) const;
  Status UpdateCertificate(const Context& ctx, int64_t id, const std::string& crt,
                           const std::string& prv) const;
  Result<std::string> Version(const Context& ctx) const;
  Result<std::vector<Frontend>> HAProxyFrontends(const Context& ctx) const;
  Status ApplyHAProxy(const Context& ctx) const;
  Result<std::string> WebGUICertRef(const Context& ctx) const;

 private:
  Status checkAddress() const;
  ClientConfig config_;
};

Client NewClient(ClientConfig config);
Result<int64_t> ResolveCertID(const Context& ctx, const Client& client, const std::string& refid);

}  // namespace korvane::pfsense
