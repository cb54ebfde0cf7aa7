// The GUI's entry: the first-pairing gate, the main window and fault
// handling, and the version texts the windows show.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <QApplication>

#include "agent/ops/front_ends.h"

namespace korvane::gui {

// Copied in by start-up before Run.
void setBuildTexts(const std::string& version, const std::string& buildTime);
std::string versionText();  // trimmed
// "版本: <version>" and "编译时间: <build time>", "unknown" for an empty value.
std::pair<std::string, std::string> buildInfoText();

// The application object Run creates: a fault escaping any event handler
// ends every event loop and Run reports it.
std::unique_ptr<QApplication> makeApplication(int& argc, char** argv);

// Runs the GUI on the calling thread until its window closes.
agent::GuiOutcome Run();

// Fills the front-end operation set's GUI entry.
void installGuiOperations();

}  // namespace korvane::gui
