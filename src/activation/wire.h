// Reading the server's replies: the first JSON value of a body, and the
// envelope ("code", "msg", "message", "data") around every answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "activation/records.h"

namespace korvane::activation {

struct Envelope {
  int64_t Code = 0;
  std::string Msg, Message;
  Json Data;  // null when absent; decoded by the caller
};

// The first JSON value of text; what follows it is ignored.
Result<Json> firstJsonValue(std::string_view text);
// The text as exactly one JSON value (white space around it allowed).
Result<Json> wholeJsonValue(std::string_view text);
// null reads as an empty envelope; other values than an object fail.
Result<Envelope> decodeEnvelope(Json j);

}  // namespace korvane::activation
