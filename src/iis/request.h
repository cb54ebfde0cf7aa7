// The operations script's request file and its one-line answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace korvane::iis {

struct iisRequest {
  std::string Action, Site, Domain, IP;
  int64_t Port = 0;
  std::string ExpectedThumbprint, Thumbprint, PFXPath, Password;
  bool RemoveCertificate = false;
  std::string RuleName;
  // "rollback" only: the store of the certificate to return to, for a
  // binding that was left without any certificate.
  std::string Store;
};

struct iisResult {
  std::string Thumbprint, Fingerprint, Store;
  bool ImportedCert = false;
  // "probe" only: the certificate is in WebHosting with a key that can be
  // acquired. None when the answer does not say.
  std::optional<bool> Present;
};

// A failure that the script answers ("ok": false) instead of throwing: its
// message, and whether it had changed anything (and imported the
// certificate) before it failed.
struct iisFailedAnswer : platform::ErrorDetail {
  std::string Message;
  bool Changed = true;
  bool ImportedCert = false;
};

// Empty texts and a false flag are left out. The password never goes in:
// callIIS hands it to the runner as the run's secret, which goes in a file
// of its own.
nlohmann::ordered_json toJson(const iisRequest& r);
Result<iisRequest> decodeIISRequest(const nlohmann::ordered_json& j);
Result<iisResult> decodeIISResult(std::string_view line);
// None unless the line is an object whose "ok" is false.
std::optional<iisFailedAnswer> decodeIISFailure(std::string_view line);
nlohmann::ordered_json toJson(const iisResult& r);

}  // namespace korvane::iis
