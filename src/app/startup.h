// Program start-up: picks the front end, prepares logs and configuration and
// turns every outcome into an exit status (0 fine, 1 failure, 2 fault).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/ops/front_ends.h"
#include "platform/error.h"
#include "platform/cancel.h"

namespace korvane::app {

using agent::GuiOutcome;

// What start-up hands control to. Each is replaceable, so the start-up code
// itself can be driven by tests.
struct FrontEnds {
  std::function<Status()> menu;
  // Whether the daemon serves meanwhile is agent::daemonServes().
  std::function<GuiOutcome(const std::string& version, const std::string& buildTime)> gui;
  // Asks the window to close as its close button does; any thread, also
  // before it opens (it then closes at once).
  std::function<void()> closeGui;
  std::function<void(platform::CancelToken, const std::string& version)> heartbeatLoop;
  std::function<Status(const std::vector<std::string>& args)> commandTree;
  std::function<void(const std::string& title, const std::string& body)> errorBox;
};

struct BuildTexts {
  std::string version;
  std::string buildTime;
};

// The arguments as logged: the value of the pairing-code option hidden, also
// when the option is mistyped ("-code X", "--cod=X"), since the parser then
// refuses it but the value is still a code.
std::vector<std::string> redactArgs(const std::vector<std::string>& args);

// Runs start-up and the chosen front end; returns the exit status. A fault
// that reaches it is logged and raised again.
int runStartup(const std::vector<std::string>& args, const BuildTexts& build,
               const FrontEnds& fronts);

// The front ends of this build.
FrontEnds defaultFrontEnds(const BuildTexts& build);

}  // namespace korvane::app
