// The window's entry with no window: it tells a test that this very library
// was the one opened.
#include "gui/module.h"

namespace {

korvane::agent::GuiOutcome run(const std::string&, const std::string&) {
  return {true, std::nullopt};
}

// The window's library answers false without a window system; this one says
// true, which no real library would without showing a box.
bool startupFailureBox(const std::string&, const std::string&) { return true; }

void requestClose() {}

const korvane::gui::ModuleEntry kEntry{run, startupFailureBox, requestClose};

}  // namespace

extern "C" const korvane::gui::ModuleEntry* korvane_gui_module() { return &kEntry; }
