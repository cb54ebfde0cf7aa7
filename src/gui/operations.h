// What the window asks of the pairing flow, replaceable so that window tests
// need no server; its certificate-list work goes through agent::certListOps().
#pragma once

#include <string>

#include "cli/activation_flow.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::gui {

struct GuiOperations {
  platform::Hook<Result<cli::ActivationResult>(const std::string& url, const std::string& code,
                                               const std::string& host, const std::string& version)>
      activateFunc{cli::RunActivationFlow};
};

GuiOperations& guiOps();

}  // namespace korvane::gui
