// The bound of every diagnostic and start-up log: a file that one more entry
// would take past the cap moves to one earlier generation first, which the
// next move replaces, so a log is two files at most whatever the number of
// starts. Where the earlier generation cannot be made, the file starts afresh,
// or, when it cannot be removed either, is kept whole and takes no entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/env.h"

namespace korvane::util {

inline constexpr uint64_t kLogFileCap = 1 << 20;

// "<path>.1".
std::string rotatedLogName(const std::string& path);

// Moves path to its earlier generation when adding more bytes would take it
// past the cap; when that move fails (something is in the way), path is
// removed so that it starts afresh. False when neither could make room (the
// entry is then left out and the full file kept, so it stays bounded); true
// when path is absent or not a regular file of our own (the open that
// follows decides about that one). Standard error hears once per path which
// of the two happened.
bool makeRoomFor(platform::Env& env, const std::string& path, size_t adding);

}  // namespace korvane::util
