// HTTP-01 preparation as the engine sees it: the outcome of each binding id
// a target prepared, and the block failures kept for the domain report.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"

namespace korvane::agent {

// The outcome of preparing one binding id for HTTP-01: its server block (or
// site; empty when the id names none) and the failure, if any.
struct prepareResult {
  std::string BlockID;
  std::optional<Error> Err;
};
// binding id -> result
using prepareResults = std::map<std::string, prepareResult>;

// A block's last preparation failure and when it happened.
struct prepareFailure {
  std::string Message;
  platform::TimePoint At{};
};

inline constexpr std::chrono::seconds kPrepareErrorShown{120};

// The block's preparation failure while it is at most 120 s old; else "".
std::string activePrepareError(const std::map<std::string, prepareFailure>& failures,
                               const std::string& blockId, platform::TimePoint now);

}  // namespace korvane::agent
