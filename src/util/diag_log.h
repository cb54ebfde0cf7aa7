// The diagnostic log: one time-stamped entry to "diag.log" beside the
// program, "agent.log" under ~/.korvane/logs and "korvane-crash.log" in the
// temporary directory. It never fails its caller.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/hook.h"

namespace korvane::util {

void diagLogLine(std::string_view message);

template <class... A>
void DiagLog(fmt::format_string<A...> f, A&&... a) {
  diagLogLine(fmt::format(f, std::forward<A>(a)...));
}

// "<tag> panic: <value>\n<stack of the calling thread>".
void DiagLogPanic(std::string_view tag, std::string_view value);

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
