#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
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

std::vector<char*> pointers(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// What the child does between the fork and the exec, prepared before the
// fork: the child of a threaded process may only make async-signal-safe
// calls, so nothing in it allocates.
struct ChildPlan {
  pid_t parent = 0;
  int in = -1, out = -1, err = -1;
  const char* workingDir = nullptr;
  int programFd = -1;           // a checked binary, closed by the exec
  const char* program = nullptr;  // else this path (a name: searched in PATH)
  char** argv = nullptr;
  char** envp = nullptr;
  int status = -1;  // write end: errno of a failed step, closed by the exec
};

bool moveTo(int from, int to) {
  if (from != to) return ::dup2(from, to) == to;
  // The same number: only the close-on-exec flag must go.
  return ::fcntl(to, F_SETFD, 0) == 0;
}

[[noreturn]] void failChild(const ChildPlan& p) {
  int e = errno;
  ssize_t ignored = ::write(p.status, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

// The run ends when the thread that started it does, and so with the agent
// whatever ends it: that thread waits for the run before it goes on.
[[noreturn]] void runChild(const ChildPlan& p) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(p);
  // The agent may have died before the signal was asked for.
  if (::getppid() != p.parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) failChild(p);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  if (p.in >= 0) {
    if (!moveTo(p.in, 0)) failChild(p);
  } else {
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || !moveTo(null, 0)) failChild(p);
    if (null != 0) ::close(null);
  }
  if (!moveTo(p.out, 1) || !moveTo(p.err, 2)) failChild(p);
  if (p.workingDir != nullptr && ::chdir(p.workingDir) != 0) failChild(p);
  if (p.programFd >= 0) {
    ::fexecve(p.programFd, p.argv, p.envp);
  } else if (std::strchr(p.program, '/') == nullptr) {
    ::execvpe(p.program, p.argv, p.envp);
  } else {
    ::execve(p.program, p.argv, p.envp);
  }
  failChild(p);
}

Result<pid_t> spawn(const RunOptions& opts, int in, int out, int err) {
  const std::string& prog = opts.program.empty() ? opts.argv[0] : opts.program;
  auto argv = pointers(opts.argv);
  auto envp = opts.environment ? pointers(*opts.environment) : std::vector<char*>();
  ChildPlan plan;
  plan.parent = ::getpid();
  plan.in = in;
  plan.out = out;
  plan.err = err;
  plan.workingDir = opts.workingDir.empty() ? nullptr : opts.workingDir.c_str();
  plan.argv = argv.data();
  plan.envp = opts.environment ? envp.data() : environ;
  // A script runs by its checked path, so that it sees its own name; a
  // binary through its descriptor, kept clear of the standard streams.
  std::optional<Fd> programFd;
  if (opts.programFile && opts.programFile->script) {
    plan.program = opts.programFile->path.c_str();
  } else if (opts.programFile) {
    programFd.emplace(::fcntl(opts.programFile->file.get(), F_DUPFD_CLOEXEC, 3));
    if (programFd->get() < 0) return failSys(errno, "start " + prog);
    plan.programFd = programFd->get();
  } else {
    plan.program = prog.c_str();
  }
  Pipe status;
  if (auto s = status.open(); !s) return std::unexpected(s.error());
  plan.status = status.write;

  pid_t pid = ::_Fork();
  if (pid < 0) return failSys(errno, "start " + prog);
  if (pid == 0) runChild(plan);
  // Also here, so the group exists before anything is sent to it.
  ::setpgid(pid, pid);
  closeFd(status.write);
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(status.read, &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return pid;  // the exec closed the pipe
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  std::string what = "start " + prog;
  if (!opts.workingDir.empty()) what += " in " + opts.workingDir;
  return failSys(childErr, what);
}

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
  auto spawned = spawn(opts, in.read, out.write, opts.mergeStderr ? out.write : err.write);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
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
