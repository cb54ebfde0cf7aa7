// The window's library, opened on first use: commands, the menu and the
// daemon never load it, and with it never Qt.
#pragma once

#include <string>

#include "gui/module.h"
#include "platform/error.h"

namespace korvane::app {

// Opened once from beside the program and never closed; why not when it
// cannot be used.
Result<const gui::ModuleEntry*> guiModule();
// The library in folder dir, checked and opened as guiModule() does.
Result<const gui::ModuleEntry*> loadGuiModule(const std::string& dir);

// Fills the front-end set's GUI entry with the library's window. A close
// asked for before the window runs is kept: the window then does not open,
// and the library is not loaded for it.
void installGuiModule();
// Forgets a kept close request, for a test's next run.
void resetGuiCloseForTesting();

// The start-up failure box through the library; false when nothing was shown
// (no library or no window system).
bool startupFailureBox(const std::string& title, const std::string& body);

}  // namespace korvane::app
