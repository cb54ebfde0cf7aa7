// A program started in the background for a test: its output goes to a
// file, it can be signalled, and it is killed if the test leaves it running.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::cli::testing {

class ChildProcess {
 public:
  // pendingSignal, when set, is sent before exec with the signal held, so
  // the program finds it waiting (as one sent during its start-up).
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& workDir, const std::string& outputFile, int pendingSignal = 0) {
    // Everything the child needs is prepared before fork: only exec-safe
    // calls may run between fork and exec in a threaded process.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid == 0) {
      // Its own process group, so what it starts in turn ends with it.
      ::setpgid(0, 0);
      sigset_t held;
      sigemptyset(&held);
      if (pendingSignal != 0) sigaddset(&held, pendingSignal);
      pthread_sigmask(SIG_SETMASK, &held, nullptr);
      if (pendingSignal != 0) ::raise(pendingSignal);
      if (::chdir(workDir.c_str()) != 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(in);
    if (pid > 0) ::setpgid(pid, pid);
    pid_ = pid;
  }
  ~ChildProcess() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    if (!status_ && pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The child and everything it started that stayed in its group.
  void signalGroup(int sig) const { ::kill(-pid_, sig); }

  // The exit status (128 + signal when a signal ended it), or nullopt when
  // it is still running after limit.
  std::optional<int> wait(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else if (std::chrono::steady_clock::now() > end) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace korvane::cli::testing
