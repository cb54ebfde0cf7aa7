// A tmux server of the test's own (its own socket name), for running the
// real program on a real terminal: send-keys to type, capture-pane to read.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cli/child_process.h"
#include "platform/process.h"
#include "support/wait_until.h"

namespace korvane::testing {

class Tmux {
 public:
  using ChildProcess = korvane::cli::testing::ChildProcess;
  explicit Tmux(const std::string& dir) : conf_(dir + "/tmux.conf") {
    static std::atomic<int> n{0};
    socket_ = "korvane-term-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    // A finished program stays on screen with its exit status.
    std::ofstream(conf_) << "set -g remain-on-exit on\n";
    // The server in the foreground, as this test's own child, so it is
    // stopped and reaped by its process id.
    server_.emplace(std::vector<std::string>{"/usr/bin/tmux", "-L", socket_, "-f", conf_, "-D"},
                    environment(), dir, dir + "/tmux-server.out");
    korvane::testing::waitUntil([&] { return run({"list-sessions"}).errorOutput.find("no server") == std::string::npos; }, std::chrono::seconds(20));
  }
  ~Tmux() {
    run({"kill-server"});
    if (!server_->wait(std::chrono::seconds(10))) server_->signal(SIGKILL);
  }

  platform::RunResult run(std::vector<std::string> args) const {
    platform::RunOptions o;
    o.argv = {"/usr/bin/tmux", "-L", socket_, "-f", conf_};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout = std::chrono::seconds(20);
    o.environment = environment();
    auto r = platform::runProcess(o);
    return r.value_or(platform::RunResult{});
  }
  std::string screen(bool escapes = false) const {
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "menu"};
    if (escapes) args.push_back("-e");
    return run(args).output;
  }
  std::string format(const std::string& f) const {
    auto out = run({"display-message", "-p", "-t", "menu", f}).output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  bool waitFor(const std::string& text) const {
    return korvane::testing::waitUntil([&] { return screen().find(text) != std::string::npos; }, std::chrono::seconds(20));
  }
  // The program's exit status as the shell around it printed it.
  std::optional<int> waitExit() const {
    std::optional<int> status;
    korvane::testing::waitUntil(
        [&] {
          std::string s = screen();
          auto at = s.find("exit=");
          if (at == std::string::npos || s.find('\n', at) == std::string::npos) return false;
          status = std::stoi(s.substr(at + 5));
          return true;
        },
        std::chrono::seconds(20));
    return status;
  }
  void keys(std::vector<std::string> k) const {
    k.insert(k.begin(), {"send-keys", "-t", "menu"});
    run(k);
  }

 private:
  std::vector<std::string> environment() const {
    return {"PATH=/usr/bin:/bin", "TMUX_TMPDIR=" + std::filesystem::path(conf_).parent_path().string()};
  }

  std::string conf_;
  std::string socket_;
  std::optional<ChildProcess> server_;
};

}  // namespace korvane::testing
