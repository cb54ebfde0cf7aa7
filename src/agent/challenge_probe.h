// The local probe of an HTTP-01 challenge folder: a random file is put into
// the folder and fetched back over plain HTTP from this host, with the
// site's host name, as the ACME server would fetch a token. Every target
// that prepares sites (nginx, IIS) proves its folders this way.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::agent {

inline constexpr int kProbeAttempts = 8;
inline constexpr std::chrono::milliseconds kProbeRequestLimit{2000};
inline constexpr std::chrono::milliseconds kProbePause{500};
inline constexpr size_t kProbeBodyCap = 4096;
inline constexpr const char* kProbeFilePrefix = "brisval-probe.";

// The probe file is removed again whatever the outcome.
Status probeChallengeDir(const std::string& folder, const std::string& address,
                         const std::string& host, int attempts);

// 16 bytes of the secure random source: the file name takes the first 8 in
// hexadecimal, the content all 16.
extern platform::Hook<Result<std::string>()> probeRandomFunc;

struct probeReply {
  long status = 0;
  std::string body;  // at most kProbeBodyCap bytes
};
// One GET of the url with that Host header, without proxy or redirects.
// bad is set when the request cannot be built at all.
struct probeFailure {
  Error error;
  bool bad = false;
};
std::expected<probeReply, probeFailure> probeGet(const std::string& url, const std::string& host);

}  // namespace korvane::agent
