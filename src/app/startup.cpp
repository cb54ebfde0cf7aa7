#include "app/startup.h"

#include <signal.h>

#include <cstdio>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/window_loop.h"
#include "cli/root.h"
#include "cli/stop_signals.h"
#include "config/store.h"
#include "util/console.h"
#include "util/diag_log.h"
#include "util/output.h"

namespace korvane::app {
namespace {

std::string goList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

std::string errText(const std::optional<Error>& e) { return e ? e->text() : "<nil>"; }

bool wantsMenu(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == "-i" || args[i] == "--interactive") return true;
  return false;
}

void logConsoleAttach() {
  auto r = util::AttachParentConsole();
  if (!r.rebound.empty()) util::refreshColorOutput();
  util::DiagLog("[main] console attach: attached={} rebound={} err={}", r.attached,
                goList(r.rebound), errText(r.error));
}

int runMenu(const FrontEnds& fronts) {
  cli::releaseStopSignals();
  util::DiagLog("[main] entering interactive menu");
  if (auto s = fronts.menu(); !s) {
    util::printErr(fmt::format("interactive menu error: {}\n", s.error().text()));
    return 1;
  }
  return 0;
}

bool stopSignalPending() {
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

// The GUI on the main thread with the heartbeat loop beside it, under the
// working directory's loop lock (window_loop.h). Once the window closes, the
// loop's stop ends its waits and runs, and it is joined: nothing it started
// outlives the process, and nothing it uses is destroyed under it.
GuiOutcome runGuiWithLoop(const BuildTexts& build, const FrontEnds& fronts) {
  platform::CancelToken token;
  // SIGTERM and Ctrl+C close the window as its close button does.
  auto watcher = cli::StopSignalWatcher::start(token, [&fronts] {
    if (fronts.closeGui) fronts.closeGui();
  });
  if (!watcher) {
    util::DiagLog("[main] {}; a stop signal ends the window at once", watcher.error().text());
    cli::releaseStopSignals();
  } else if (stopSignalPending() && fronts.closeGui) {
    // Sent during start-up: the window must not open for it, whether or not
    // the watcher has taken it yet.
    fronts.closeGui();
  }
  std::thread loopThread = startWindowLoop(token, build.version, fronts.heartbeatLoop);
  GuiOutcome out = fronts.gui(build.version, build.buildTime);
  token.cancel();
  loopThread.join();
  return out;
}

int runCommandTree(const FrontEnds& fronts, const std::vector<std::string>& args) {
  if (auto s = fronts.commandTree(args); !s) {
    if (!s.error().has<cli::AlreadyReported>()) util::printOut(s.error().text() + "\n");
    return 1;
  }
  return 0;
}

int runGui(const BuildTexts& build, const FrontEnds& fronts, const std::vector<std::string>& args) {
  bool released = util::ReleaseOwnConsole();
  util::DiagLog("[main] entering GUI mode (own console released={})", released);
  GuiOutcome out = runGuiWithLoop(build, fronts);
  // What follows (the failure box) ends at a stop as any program does.
  cli::releaseStopSignals();
  util::DiagLog("[main] tryRunGui returned handled={} err={}", out.handled, errText(out.error));
  if (out.error) {
    std::string text = fmt::format("GUI startup failed: {}", out.error->text());
    util::DiagLog("[main] GUI startup error path: {}", text);
    util::SaveLog(text, "config/startup.log", "[gui] ");
    util::AttachParentConsole();
    util::printOut(fmt::format("{}\nDetailed log: config/startup.log\n", text));
    fronts.errorBox("Korvane Startup Failed", text + "\n\nDetailed log: config/startup.log");
    return 1;
  }
  if (out.handled) {
    util::DiagLog("[main] GUI handled — exiting cleanly");
    return 0;
  }
  return runCommandTree(fronts, args);
}

int startup(const std::vector<std::string>& args, const BuildTexts& build,
            const FrontEnds& fronts) {
  bool hasArgs = args.size() > 1;
  if (hasArgs) logConsoleAttach();
  util::DiagLog("[main] started, version={} buildtime={} args={}", build.version,
                build.buildTime, goList(redactArgs(args)));
  if (auto s = config::InitConfig(); !s) {
    util::DiagLog("[main] config.InitConfig FAILED: {}", s.error().text());
    util::printOut(fmt::format("初始化配置文件失败: {}\n", s.error().text()));
    return 1;
  }
  util::DiagLog("[main] config initialized");
  if (wantsMenu(args)) return runMenu(fronts);
  if (!hasArgs) return runGui(build, fronts, args);
  return runCommandTree(fronts, args);
}

}  // namespace

int runStartup(const std::vector<std::string>& args, const BuildTexts& build,
               const FrontEnds& fronts) {
  // No catch here: a fault must reach the terminate handler with its stack.
  int status = startup(args, build, fronts);
  std::fflush(nullptr);
  return status;
}

}  // namespace korvane::app
