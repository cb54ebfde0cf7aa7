// The check and reload commands of a PEM service: a fixed program started
// directly, never through a shell, with fixed arguments and a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace korvane::agent {

struct LocalCommand {
  std::string Binary;             // absolute path of the program
  std::vector<std::string> Args;  // passed one to one
  std::string WorkingDir;         // empty: the agent's own
  bool operator==(const LocalCommand&) const = default;
};

inline constexpr std::chrono::seconds kLocalCommandLimit{20};
inline constexpr size_t kLocalCommandOutputCap = 2048;

inline constexpr const char* kInterpreterRefused =
    "shell/interpreter reload commands are not allowed; register the service's executable "
    "directly";
inline constexpr const char* kScriptRefused =
    "command binary is a script; shell/interpreter reload commands are not allowed; register "
    "the service's executable directly";

// A shell or script interpreter by file name: lower case, one trailing
// ".exe" removed.
bool isInterpreterName(std::string_view fileName);

// An absolute path of a regular file (links followed) that is neither an
// interpreter, nor a link to one, nor a "#!" script; a working directory,
// when given, that is an existing absolute directory. Arguments are not
// examined.
Status validateLocalCommand(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workingDir);
Status validateLocalCommand(const LocalCommand& c);

// Runs the validated program with the agent's environment. Ended with its
// whole process group after kLocalCommandLimit. A failure carries the
// first kLocalCommandOutputCap bytes of standard output and error.
Status runLocalCommand(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workingDir);
Status runLocalCommand(const LocalCommand& c);

}  // namespace korvane::agent
