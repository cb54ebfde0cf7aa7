// The real start-up with front ends chosen by KORVANE_PROBE: "fault" makes
// the command tree throw, "gui-fails" makes the GUI fail to start, "menu"
// makes the menu succeed.
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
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
  _exit(app::runStartup(std::vector<std::string>(argv, argv + argc), build, f));
}
