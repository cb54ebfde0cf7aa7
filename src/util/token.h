// The request token of every call to the paired server, and the MD5 text digest.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace korvane::util {

// Base64(json) + "." + Base64(md5hex(json + secret)); a fresh time stamp each call.
std::string GetEncodeToken(std::string_view keyId, std::string_view keySecret);
// The token's JSON record for a given time: {"keyId":..,"t":..,"encrypt":false,"signType":"md5"}.
std::string tokenJson(std::string_view keyId, long long unixSeconds);
// 32 lower-case hexadecimal digits.
std::string MD5(std::string_view text);
std::string base64Encode(std::string_view bytes);
// Standard alphabet with padding, nothing else.
Result<std::string> base64Decode(std::string_view text);

}  // namespace korvane::util
