// Whether Qt's platform can start here. Qt ends the process when it finds
// none, so the window asks first and reports a failed start instead.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace korvane::gui {

// The platforms Qt would try, in its order: those QT_QPA_PLATFORM names
// (";" between them, options after ":" dropped), else the session's own.
std::vector<std::string> platformCandidates();
// Fine when at least one candidate can start; otherwise why none can.
Status windowSystemAvailable();

}  // namespace korvane::gui
