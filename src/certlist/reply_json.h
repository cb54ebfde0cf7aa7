// Reading a source's JSON reply: a depth limit before parsing, so a hostile
// reply cannot exhaust the stack, and the short form of a body for errors.
#pragma once

#include <string>
#include <string_view>

#include "activation/records.h"
#include "platform/error.h"

namespace korvane::certlist {

Result<activation::Json> parseReply(std::string_view body);
// Trimmed; "<empty>" when nothing is left; the first 240 bytes and "..."
// when longer.
std::string bodySummary(std::string_view body);

}  // namespace korvane::certlist
