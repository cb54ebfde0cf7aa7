// The operations script: one request, one answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "iis/request.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::iis {

inline constexpr std::chrono::seconds kOperationLimit{30};
inline constexpr size_t kMaxIISSiteNameBytes = 256;
inline constexpr const char* kSiteNameTooLong = "IIS site name is longer than 256 bytes";

// Runs "iis.ps1" with the request; the password never shows in an error.
Result<iisResult> callIIS(const iisRequest& request);
// The answer line of a run that ended well: an answered failure is an error
// "IIS local operation failed: <its message>" (the secret hidden) that
// carries iisFailedAnswer; anything else must decode as iisResult.
Result<iisResult> readIISAnswer(std::string_view line, const std::string& secret);
extern platform::Hook<Result<iisResult>(const iisRequest& request)> callIISFunc;

}  // namespace korvane::iis
