#include "agent/ops/front_ends.h"

#include <fmt/format.h>

#include "agent/heartbeat.h"
#include "app/gui_module.h"
#include "app/startup.h"
#include "cli/root.h"
#include "util/output.h"

namespace korvane::app {

// The menu and the GUI are the ones their libraries installed.
FrontEnds defaultFrontEnds(const BuildTexts& build) {
  FrontEnds f;
  f.menu = [] { return agent::frontEndOps().runInteractiveMenuFunc(); };
  f.gui = [](const std::string& version, const std::string& buildTime) {
    return agent::frontEndOps().runGuiFunc(version, buildTime);
  };
  f.closeGui = [] { agent::frontEndOps().closeGuiFunc(); };
  f.heartbeatLoop = agent::StartHeartbeatLoop;
  f.commandTree = [build](const std::vector<std::string>& args) {
    return cli::ExecuteRoot(args, cli::RootInfo{build.version, build.buildTime});
  };
  // Standard error always; the box too when a window system is there.
  f.errorBox = [](const std::string& title, const std::string& body) {
    util::printErr(fmt::format("{}\n{}\n", title, body));
    (void)startupFailureBox(title, body);
  };
  return f;
}

}  // namespace korvane::app
