// The two certificate sources of the certificate list (the paired server's
// certificate API and the West SSL API) and the choice between them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/ops/certlist.h"
#include "certlist/cert_texts.h"
#include "db/certificate.h"
#include "platform/error.h"

namespace korvane::certlist {

inline constexpr const char* kSourceWest = "west";
inline constexpr const char* kSourceMirvo = "mirvo";
inline constexpr const char* kSourceLocal = "local";
inline constexpr const char* kSourcePlaceholder = "placeholder";
// The status of a record without its first certificate.
inline constexpr const char* kStatusWaiting = "待签发";

// Where the West API lives unless "third.west" "base_url" says otherwise.
inline constexpr const char* kDefaultWestBase = "https://api.west.cn/newapi/ssl";

Result<CertTexts> GetMirvoCertificate(const std::string& domain);
Result<std::vector<agent::CertSummary>> ListMirvoCertificates();
Result<CertTexts> GetWestCert(const std::string& domain);

// The West request's query: "time", "token" (MD5 of user name, API key and
// time) and "username", form-encoded in that order.
std::string westQuery(const std::string& username, const std::string& apiKey, int64_t unixTime);
// Query escaping as forms use it: a blank becomes "+".
std::string queryEscape(std::string_view text);

// Fetches the domain's certificate from source ("west", "mirvo", anything
// else: West first, then the paired server) and fills a record from it; on
// failure the record is empty.
Result<db::Certificate> getCertificateInfo(const std::string& domain, const std::string& source);

}  // namespace korvane::certlist
