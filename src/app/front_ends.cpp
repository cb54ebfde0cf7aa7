#include <fmt/format.h>

#include "agent/heartbeat.h"
#include "app/startup.h"
#include "cli/root.h"
#include "util/output.h"

namespace korvane::app {

// Front ends that are not part of this build say so instead of pretending.
FrontEnds defaultFrontEnds(const BuildTexts& build) {
  FrontEnds f;
  f.menu = []() -> Status { return fail("the interactive menu is not available in this build"); };
  f.gui = [](const std::string&, const std::string&) {
    return GuiOutcome{false, Error("the GUI is not available in this build")};
  };
  f.heartbeatLoop = agent::StartHeartbeatLoop;
  f.commandTree = [build](const std::vector<std::string>& args) {
    return cli::ExecuteRoot(args, cli::RootInfo{build.version, build.buildTime});
  };
  // No window system on this platform: the box's text goes to standard error.
  f.errorBox = [](const std::string& title, const std::string& body) {
    util::printErr(fmt::format("{}\n{}\n", title, body));
  };
  return f;
}

}  // namespace korvane::app
