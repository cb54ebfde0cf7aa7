#include <unistd.h>

#include <string>
#include <vector>

#include "app/build_info.h"
#include "app/fault.h"
#include "app/gui_module.h"
#include "app/startup.h"
#include "certlist/operations.h"
#include "cli/menu/menu.h"
#include "cli/stop_signals.h"
#include "iis/install.h"
#include "nginx/operations.h"
#include "pem/operations.h"
#include "pfsense/operations.h"

int main(int argc, char** argv) {
  using namespace korvane::app;
  // Before any thread: the front ends that hear a stop find one that came
  // early still pending, the others let it act once they know they run.
  korvane::cli::holdStopSignals();
  installFatalFaultReport();
  // The targets above the engine fill its operation sets, before any thread.
  korvane::nginx::installNginxOperations();
  korvane::pem::installPemOperations();
  installGuiModule();
  korvane::certlist::installCertListOperations();
  korvane::pfsense::installPfSenseOperations();
  korvane::cli::installMenuOperations({kVersion, kBuildTime});
  korvane::iis::installIISOperations();
  std::vector<std::string> args(argv, argv + argc);
  BuildTexts build{kVersion, kBuildTime};
  int status = runStartup(args, build, defaultFrontEnds(build));
  // Nothing else is waited for: a GUI-mode loop may still run.
  _exit(status);
}
