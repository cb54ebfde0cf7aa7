// The diagnostic log: one time-stamped entry to "diag.log" beside the
// program, "agent.log" under ~/.korvane/logs and "korvane-crash.log" in the
// temporary directory. It never fails its caller.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/hook.h"

namespace korvane::util {

void diagLogLine(std::string_view message);

template <class... A>
void DiagLog(fmt::format_string<A...> f, A&&... a) {
  diagLogLine(fmt::format(f, std::forward<A>(a)...));
}

// "<tag> panic: <value>\n<stack of the calling thread>".
void DiagLogPanic(std::string_view tag, std::string_view value);

// Every log file written here (the three above and the start-up log) keeps
// at most this many bytes; older entries move to one earlier generation,
// rotatedLogName(path), which the next move replaces. Two such files at most
// per log, whatever the number of starts.
inline constexpr uint64_t kLogFileCap = 1 << 20;
std::string rotatedLogName(const std::string& path);
// Moves path to its earlier generation when adding more bytes would take it
// past the cap. False when it could not make room (the entry is then left
// out, so the file stays bounded); true when path is absent or not a file of
// our own to move.
bool makeRoomFor(platform::Env& env, const std::string& path, size_t adding);

// Points the process logger at path for good, writes message as one line,
// then sets the line prefix.
void SaveLog(std::string_view message, const std::string& path, std::string_view prefix);

// The log files in writing order; those whose place is unknown are left out.
std::vector<std::string> diagLogPaths();
// Where entries go; diagLogPaths() unless a test points it elsewhere.
extern platform::Hook<std::vector<std::string>()> diagLogTargets;

// The calling thread's stack, one frame a line.
std::string currentStack();
// One backtrace_symbols line, "module(mangled+0x1c) [0x...]", with the
// mangled name made readable when it can be.
std::string demangleFrame(const std::string& frame);

}  // namespace korvane::util
