// The GUI's entry: the first-pairing gate, the main window and fault
// handling, and the version texts the windows show.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <QApplication>
#include <QMessageBox>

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

// Creates the application when there is none; it lives until the process
// ends.
void ensureApplication();

// Runs the GUI on the calling thread until its window closes.
agent::GuiOutcome Run();
// Run after copying in the build texts: the library's entry.
agent::GuiOutcome RunWithBuildTexts(const std::string& version, const std::string& buildTime);

// Closes every window as its close button does and ends the window's event
// loops, so Run returns; from any thread. The work the windows run is asked
// to stop (windowStop()), and a dialog that refuses to close while its work
// runs is closed once that work has ended. Asked before Run has its
// application, Run returns at once.
void requestClose();
// Forgets a close request, so a test's next Run opens its windows again.
void resetCloseForTesting();

// The error box of a failed start: no owner, answered with "确定".
std::unique_ptr<QMessageBox> startupFailureBox(const std::string& title, const std::string& body);
// Shows it and waits until it is closed; false (nothing shown) when no
// window system can be reached.
bool showStartupFailureBox(const std::string& title, const std::string& body);

}  // namespace korvane::gui
