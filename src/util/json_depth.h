// The nesting limit of every JSON text the agent reads, from the server or
// from its state files: checked before anything is built, so a reply of
// millions of "[" costs a scan, not a tree.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/error.h"

namespace korvane::util {

// Far beyond any reply or state file of ours (a handful of levels).
inline constexpr size_t kMaxJsonDepth = 64;

// Fails when arrays and objects (outside strings) nest deeper than maxDepth.
Status checkJsonNesting(std::string_view text, size_t maxDepth = kMaxJsonDepth);

}  // namespace korvane::util
