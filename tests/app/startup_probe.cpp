// The real start-up with front ends chosen by KORVANE_PROBE: "fault" makes
// the command tree throw, "loop-fault" makes the heartbeat loop beside the GUI
// throw, "gui-ok" makes the GUI run, "gui-fails" makes it fail to start,
// "menu" makes the menu succeed.
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/fault.h"
#include "app/startup.h"
#include "util/output.h"

int main(int argc, char** argv) {
  using namespace korvane;
  app::installFatalFaultReport();
  const char* mode = std::getenv("KORVANE_PROBE");
  std::string m = mode ? mode : "";
  app::BuildTexts build{"probe-1", "2026-01-01T00:00:00Z"};
  app::FrontEnds f = app::defaultFrontEnds(build);
  if (m == "fault")
    f.commandTree = [](const std::vector<std::string>&) -> Status {
      throw std::runtime_error("probe fault on the main thread");
    };
  if (m == "menu") f.menu = []() -> Status {
    util::printOut("menu ran\n");
    return {};
  };
  if (m == "gui-ok") f.gui = [](const std::string&, const std::string&) {
    return app::GuiOutcome{true, std::nullopt};
  };
  if (m == "gui-fails") f.gui = [](const std::string&, const std::string&) {
    return app::GuiOutcome{false, Error("probe window failed")};
  };
  if (m == "loop-fault") {
    f.heartbeatLoop = [](platform::CancelToken, const std::string&) {
      throw std::runtime_error("probe fault in the heartbeat loop");
    };
    f.gui = [](const std::string&, const std::string&) {
      std::this_thread::sleep_for(std::chrono::seconds(10));
      return app::GuiOutcome{true, std::nullopt};
    };
  }
  _exit(app::runStartup(std::vector<std::string>(argv, argv + argc), build, f));
}
