/*
 * Hands out a static table of the window's entry functions, which stays valid while the library is
 * loaded.
 */
#include "gui/app.h"
#include "gui/module.h"

extern "C" const korvane::gui::ModuleEntry* korvane_gui_module() {
  static const korvane::gui::ModuleEntry entry{korvane::gui::RunWithBuildTexts,
                                               korvane::gui::showStartupFailureBox,
                                               korvane::gui::requestClose};
  return &entry;
}
