// A private X server for tests that need real windows: Xvfb on a display
// number nobody uses, stopped by its own pid; and the window tree it shows.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/child_process.h"
#include "platform/process.h"
#include "support/wait_until.h"

namespace korvane::testing {

class Xvfb {
 public:
  // logFile takes the server's output.
  explicit Xvfb(const std::string& logFile) {
    std::string program = binary();
    if (program.empty()) return;
    // Two tests may pick the same free number at once; the one whose server
    // does not hold the display's lock tries the next.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      number_ = freeDisplay() + attempt;
      server_ = std::make_unique<cli::testing::ChildProcess>(
          std::vector<std::string>{program, display(), "-screen", "0", "1280x800x24", "-nolisten",
                                   "tcp"},
          std::vector<std::string>{}, "/", logFile);
      if (!server_->started()) return;
      waitUntil([&] { return ours() || server_->wait(std::chrono::seconds(0)).has_value(); },
                std::chrono::seconds(20));
      ready_ = ours();
    }
  }
  ~Xvfb() {
    if (!server_) return;
    server_->signal(SIGTERM);
    if (!server_->wait(std::chrono::seconds(10))) server_->signal(SIGKILL);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // False when Xvfb is missing or did not come up.
  bool ready() const { return ready_; }
  std::string display() const { return ":" + std::to_string(number_); }

  // "xwininfo -root -tree": one line per window with its title and size.
  std::string windowTree() const {
    platform::RunOptions opts;
    opts.argv = {"/usr/bin/xwininfo", "-root", "-tree"};
    opts.environment = std::vector<std::string>{"DISPLAY=" + display()};
    opts.timeout = std::chrono::seconds(10);
    auto r = platform::runProcess(opts);
    return r ? r->output : "";
  }

 private:
  static std::string binary() {
    for (const char* p : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"})
      if (std::filesystem::exists(p)) return p;
    return "";
  }

 public:
  // A display number with no socket and no lock file.
  static int freeDisplay() {
    for (int n = 77 + ::getpid() % 400;; ++n) {
      std::string s = std::to_string(n);
      if (!std::filesystem::exists("/tmp/.X11-unix/X" + s) && !std::filesystem::exists("/tmp/.X" + s + "-lock"))
        return n;
    }
  }

 private:
  std::string socket() const { return "/tmp/.X11-unix/X" + std::to_string(number_); }
  // The display's lock names our server and its socket is there.
  bool ours() const {
    std::ifstream lock("/tmp/.X" + std::to_string(number_) + "-lock");
    long pid = 0;
    return lock >> pid && pid == server_->pid() && std::filesystem::exists(socket());
  }

  int number_ = 0;
  std::unique_ptr<cli::testing::ChildProcess> server_;
  bool ready_ = false;
};

}  // namespace korvane::testing
