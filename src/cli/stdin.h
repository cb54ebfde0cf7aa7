// Standard input for the commands: the agent's one line reader.
#pragma once

#include "util/stdin_lines.h"

namespace korvane::cli {

using util::readHiddenLineFunc;
using util::StdinReader;
using util::stdinIsConsoleFunc;

}  // namespace korvane::cli
