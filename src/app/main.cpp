#include <unistd.h>

#include <string>
#include <vector>

#include "app/build_info.h"
#include "app/fault.h"
#include "app/startup.h"
#include "nginx/hooks.h"

int main(int argc, char** argv) {
  using namespace korvane::app;
  installFatalFaultReport();
  // The subsystems above the engine plug into its replaceable operations.
  korvane::nginx::installNginxHooks();
  std::vector<std::string> args(argv, argv + argc);
  BuildTexts build{kVersion, kBuildTime};
  int status = runStartup(args, build, defaultFrontEnds(build));
  // Nothing else is waited for: a GUI-mode loop may still run.
  _exit(status);
}
