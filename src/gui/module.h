// The window as a library of its own ("korvane-gui.so" beside the program),
// opened only when the window starts, so that commands and the daemon never
// load Qt. Everything else it uses is the program's own: the program exports
// its symbols and the library leaves them unresolved.
#pragma once

#include <string>

#include "agent/ops/front_ends.h"

namespace korvane::gui {

struct ModuleEntry {
  // The window on the calling thread until it closes.
  agent::GuiOutcome (*run)(const std::string& version, const std::string& buildTime);
  // A start-up failure in an error box; false when no window system is there.
  bool (*startupFailureBox)(const std::string& title, const std::string& body);
  // Closes the windows as their close buttons do, from any thread; asked
  // before run, run returns at once.
  void (*requestClose)();
};

inline constexpr const char* kModuleFile = "korvane-gui.so";
inline constexpr const char* kModuleEntrySymbol = "korvane_gui_module";

}  // namespace korvane::gui

extern "C" const korvane::gui::ModuleEntry* korvane_gui_module();
