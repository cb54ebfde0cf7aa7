// The front ends that start-up hands control to besides the command tree:
// the interactive console menu ("-i") and the GUI (no arguments). Their
// libraries fill the set at start-up; a front end that is not part of the
// build says so instead of pretending.
#pragma once

#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::agent {

struct GuiOutcome {
  bool handled = false;
  std::optional<Error> error;
};

struct FrontEndOperations {
  platform::Hook<Status()> runInteractiveMenuFunc{
      []() -> Status { return fail("the interactive menu is not available in this build"); }};
  // The window on the main thread until it closes; the heartbeat loop runs
  // beside it unless the daemon of the working directory serves the server
  // (daemonServes(), loop_lock.h) or the loop lock cannot be taken
  // (loopLockFault()), which the window then says.
  platform::Hook<GuiOutcome(const std::string& version, const std::string& buildTime)>
      runGuiFunc{[](const std::string&, const std::string&) {
        return GuiOutcome{false, Error("the GUI is not available in this build")};
      }};
  // Closes the window as its close button does, from any thread; a window
  // not open yet closes as soon as it opens.
  platform::Hook<void()> closeGuiFunc{[] {}};
};

FrontEndOperations& frontEndOps();

}  // namespace korvane::agent
