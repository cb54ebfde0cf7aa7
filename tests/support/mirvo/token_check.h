// The server's side of the request token: both Base64 parts decoded, the
// key id's secret looked up and the MD5 signature recomputed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::testing {

struct TokenCheck {
  bool valid = false;
  std::string keyId;    // when the record could be read
  int64_t time = 0;     // the record's "t"
  std::string problem;  // why it is not valid
};

using SecretLookup = std::function<std::optional<std::string>(const std::string& keyId)>;

TokenCheck checkToken(std::string_view token, const SecretLookup& secretOf);

// Standard Base64 with "=" fill; nullopt for anything else.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace korvane::testing
