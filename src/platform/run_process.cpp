#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "platform/cancel.h"
#include "platform/process.h"
#include "platform/sigpipe.h"

extern char** environ;

namespace korvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long output of processes left behind (in the group or out of it) may
// keep us once the program itself has ended.
constexpr int kQuietDrainMs = 100;
constexpr int kDrainLimitMs = 2000;
// Exit check interval when pidfd_open is not available.
constexpr int kExitPollMs = 20;
// How often the thread's stop is looked at while the program runs.
constexpr int kStopPollMs = 100;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int read = -1;
  int write = -1;
  Status open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return failSys(errno, "pipe");
    read = fds[0];
    write = fds[1];
    return {};
  }
  ~Pipe() {
    closeFd(read);
    closeFd(write);
  }
};

class Spawner {
 public:
  Spawner() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~Spawner() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  Result<pid_t> spawn(const RunOptions& opts, int in, int out, int err) {
    if (in >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, in, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions_, out, 1);
    posix_spawn_file_actions_adddup2(&actions_, err, 2);
    if (!opts.workingDir.empty())
      posix_spawn_file_actions_addchdir_np(&actions_, opts.workingDir.c_str());

    sigset_t none, pipeOnly;
    sigemptyset(&none);
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                         POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &pipeOnly);

    auto argv = pointers(opts.argv);
    auto envp = opts.environment ? pointers(*opts.environment) : std::vector<char*>();
    char** envArg = opts.environment ? envp.data() : environ;
    const std::string& prog = opts.program.empty() ? opts.argv[0] : opts.program;
    pid_t pid = 0;
    int rc = 0;
    if (opts.programFile) {
      // The child runs its copy of the descriptor, kept open across the exec
      // so that a script's interpreter can read the same file.
      int fd = opts.programFile->get();
      posix_spawn_file_actions_adddup2(&actions_, fd, fd);
      std::string byHandle = "/proc/self/fd/" + std::to_string(fd);
      rc = posix_spawn(&pid, byHandle.c_str(), &actions_, &attr_, argv.data(), envArg);
    } else {
      rc = prog.find('/') == std::string::npos
               ? posix_spawnp(&pid, prog.c_str(), &actions_, &attr_, argv.data(), envArg)
               : posix_spawn(&pid, prog.c_str(), &actions_, &attr_, argv.data(), envArg);
    }
    if (rc != 0) {
      std::string what = "start " + prog;
      if (!opts.workingDir.empty()) what += " in " + opts.workingDir;
      return failSys(rc, what);
    }
    return pid;
  }

 private:
  static std::vector<char*> pointers(const std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

Error stoppedRun(const RunOptions& opts) {
  return Error::typed(Stopped{}, "run " + opts.argv[0] + ": stopped before it ended");
}

class Runner {
 public:
  Runner(const RunOptions& opts, pid_t pid, int in, int out, int err)
      : opts_(opts), pid_(pid), in_(in), out_(out), err_(err) {
    if (in_ >= 0) ::fcntl(in_, F_SETFL, O_NONBLOCK);
#ifdef SYS_pidfd_open
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
#endif
  }
  ~Runner() {
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
    closeFd(pidfd_);
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The result, or Stopped when the stop fired first.
  Result<RunResult> run(const CancelToken& stop) {
    std::optional<Clock::time_point> deadline;
    if (opts_.timeout.count() > 0) deadline = Clock::now() + opts_.timeout;
    bool stopped = false;
    while (!leaderEnded()) {
      if (deadline && Clock::now() >= deadline) {
        result_.timedOut = true;
        break;
      }
      if (stop.cancelled()) {
        stopped = true;
        break;
      }
      pollOnce(waitMs(deadline));
    }
    // A time-out or a stop ends the group; after a normal exit a daemon
    // started in the background keeps running unless the caller asked
    // otherwise. The leader is still unreaped here, so its group id cannot
    // be reused yet.
    if (result_.timedOut || stopped || opts_.endGroupAtExit) ::kill(-pid_, SIGKILL);
    reap();
    if (stopped) return fail(stoppedRun(opts_));
    auto drainEnd = Clock::now() + std::chrono::milliseconds(kDrainLimitMs);
    while ((out_ >= 0 || err_ >= 0) && Clock::now() < drainEnd && pollOnce(kQuietDrainMs)) {
    }
    return std::move(result_);
  }

 private:
  bool leaderEnded() {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    return rc != 0 || info.si_pid == pid_;
  }

  int waitMs(const std::optional<Clock::time_point>& deadline) const {
    int ms = pidfd_ >= 0 ? kStopPollMs : kExitPollMs;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      left = std::max<decltype(left)>(left, 0);
      if (left < ms) ms = static_cast<int>(left);
    }
    return ms;
  }

  // False when nothing happened within timeoutMs.
  bool pollOnce(int timeoutMs) {
    pollfd fds[4];
    int n = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[n++] = {fd, events, 0};
    };
    add(out_, POLLIN);
    add(err_, POLLIN);
    add(in_, POLLOUT);
    add(pidfd_, POLLIN);
    int rc = ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
    if (rc < 0) return errno == EINTR;
    if (rc == 0) return false;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == out_) readInto(out_, result_.output);
      else if (fds[i].fd == err_) readInto(err_, result_.errorOutput);
      else if (fds[i].fd == in_) feedInput(fds[i].revents);
    }
    return true;
  }

  void readInto(int& fd, std::string& sink) {
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      closeFd(fd);
      return;
    }
    size_t got = static_cast<size_t>(n);
    size_t room = opts_.outputCap > sink.size() ? opts_.outputCap - sink.size() : 0;
    sink.append(buf, std::min(got, room));
    if (got > room) result_.truncated = true;
  }

  void feedInput(short revents) {
    if (revents & (POLLERR | POLLHUP)) {
      closeFd(in_);
      return;
    }
    std::string_view rest = std::string_view(opts_.input).substr(written_);
    ssize_t n = ::write(in_, rest.data(), rest.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n < 0) {
      closeFd(in_);  // the child closed its end
      return;
    }
    written_ += static_cast<size_t>(n);
    if (written_ == opts_.input.size()) closeFd(in_);
  }

  void reap() {
    closeFd(in_);
    closeFd(pidfd_);
    int status = 0;
    pid_t rc;
    while ((rc = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (rc != pid_) return;  // reaped elsewhere: the status is unknown
    if (WIFEXITED(status)) {
      result_.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result_.exitCode = -1;
      result_.signal = WTERMSIG(status);
    }
  }

  const RunOptions& opts_;
  pid_t pid_;
  int in_, out_, err_;
  int pidfd_ = -1;
  size_t written_ = 0;
  RunResult result_;
};

Result<RunResult> spawnAndWait(const RunOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return fail("run: no program given");
  const CancelToken stop = threadStop();
  if (stop.cancelled()) return fail(stoppedRun(opts));
  SigpipeGuard sigpipe;
  Pipe in, out, err;
  if (!opts.input.empty()) {
    if (auto s = in.open(); !s) return std::unexpected(s.error());
  }
  if (auto s = out.open(); !s) return std::unexpected(s.error());
  if (!opts.mergeStderr) {
    if (auto s = err.open(); !s) return std::unexpected(s.error());
  }
  pid_t pid = 0;
  {
    Spawner spawner;
    auto spawned = spawner.spawn(opts, in.read, out.write, opts.mergeStderr ? out.write : err.write);
    if (!spawned) return std::unexpected(spawned.error());
    pid = *spawned;
  }
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);
  Runner runner(opts, pid, std::exchange(in.write, -1), std::exchange(out.read, -1),
                std::exchange(err.read, -1));
  return runner.run(stop);
}

class PosixRunner final : public ProcessRunner {
 public:
  Result<RunResult> run(const RunOptions& opts) override { return spawnAndWait(opts); }
};

std::atomic<ProcessRunner*>& current() {
  static std::atomic<ProcessRunner*> r{&defaultProcessRunner()};
  return r;
}

}  // namespace

ProcessRunner& defaultProcessRunner() {
  static PosixRunner runner;
  return runner;
}

ProcessRunner& processRunner() { return *current().load(); }

ScopedProcessRunner::ScopedProcessRunner(ProcessRunner& r) : saved_(current().exchange(&r)) {}
ScopedProcessRunner::~ScopedProcessRunner() { current().store(saved_); }

}  // namespace korvane::platform
