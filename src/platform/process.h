// Process queries (the Toolhelp snapshot, OpenProcess and token calls on
// Windows; /proc on POSIX) and the process runner.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fd.h"

namespace korvane::platform {

struct ProcessEntry {
  int pid = 0;
  std::string exeName;  // executable file name, as the snapshot lists it
};

enum class ProcessState { Running, Ended, AccessDenied };

class ProcessApi {
 public:
  virtual ~ProcessApi() = default;
  // Every process, in snapshot order; an error when no snapshot can be taken.
  virtual Result<std::vector<ProcessEntry>> snapshot() = 0;
  // Full path of the process image.
  virtual Result<std::string> imagePath(int pid) = 0;
  // String SID of the account the process runs under.
  virtual Result<std::string> ownerSid(int pid) = 0;
  // Running, ended (or never existed), or not open to this process.
  virtual ProcessState state(int pid) = 0;
  virtual int currentPid() = 0;
  // When the process started; an error when that cannot be told (the
  // default, for process tables that do not know).
  virtual Result<std::chrono::system_clock::time_point> startTime(int pid);
};

ProcessApi& processes();
ProcessApi& defaultProcesses();

class [[nodiscard]] ScopedProcessApi {
 public:
  explicit ScopedProcessApi(ProcessApi& p);
  ~ScopedProcessApi();
  ScopedProcessApi(const ScopedProcessApi&) = delete;
  ScopedProcessApi& operator=(const ScopedProcessApi&) = delete;

 private:
  ProcessApi* saved_;
};

// The executable file name of a program on this platform ("nginx" here,
// "nginx.exe" on Windows).
std::string executableFileName(const std::string& program);

// A program checked before it runs. A binary runs through the descriptor it
// was checked on, so what runs is the file checked whatever its name leads
// to by then; the exec closes that descriptor, so nothing of it stays open
// in the program. A script ("#!") runs by the path it was checked at, so
// that it sees its own name (a wrapper finds what lies beside it): the
// caller checked the folders on that path and the interpreter too.
struct CheckedProgram {
  Fd file;  // opened close-on-exec
  std::string path;
  bool script = false;
};
using ProgramFile = std::shared_ptr<const CheckedProgram>;

// A script's "#!" line as the kernel reads it: the interpreter (its first
// word, before the first blank) and the rest of the line, trimmed, as the
// one argument it gets before the script; none for a file without one.
struct ScriptLine {
  std::string interpreter;
  std::string argument;
};
Result<std::optional<ScriptLine>> scriptInterpreter(const Fd& file);

struct RunOptions {
  std::vector<std::string> argv;  // argv[0] is the program; no shell ever
  std::string program;            // file to run when it differs from argv[0]
  ProgramFile programFile;        // when set, what runs (argv[0] only names it)
  std::string workingDir;         // empty: the current one
  std::chrono::milliseconds timeout{0};  // 0: none
  size_t outputCap = 1 << 20;     // bytes kept of each stream; the rest is drained
  bool mergeStderr = true;        // standard error into `output`
  std::optional<std::vector<std::string>> environment;  // "K=V"; absent: inherit
  std::string input;              // written to standard input, then closed
  // End the whole group when the program ends, not only at the time-out:
  // nothing it started may outlive it.
  bool endGroupAtExit = false;
};

struct RunResult {
  int exitCode = -1;   // -1 when ended by a signal
  int signal = 0;
  bool timedOut = false;  // the whole process group was ended at the time-out
  std::string output;
  std::string errorOutput;  // empty when mergeStderr
  bool truncated = false;
};

// Starts programs and waits for them. The real one runs a program in a
// process group of its own; it fails only when the program cannot be
// started (a non-zero exit is in the result), a time-out kills the whole
// group, and after a normal exit whatever the program left running in the
// background is left alone unless `endGroupAtExit` asks otherwise. When
// the calling thread's stop (threadStop) fires, the run ends the whole group
// and fails with Stopped. A program it started gets SIGKILL when the agent
// dies, whatever ends it (the thread that starts a run waits for it, and
// the kernel sends the signal when that thread ends). Tests swap it with
// ScopedProcessRunner.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual Result<RunResult> run(const RunOptions& opts) = 0;
};

ProcessRunner& processRunner();
ProcessRunner& defaultProcessRunner();

class [[nodiscard]] ScopedProcessRunner {
 public:
  explicit ScopedProcessRunner(ProcessRunner& r);
  ~ScopedProcessRunner();
  ScopedProcessRunner(const ScopedProcessRunner&) = delete;
  ScopedProcessRunner& operator=(const ScopedProcessRunner&) = delete;

 private:
  ProcessRunner* saved_;
};

// Runs through the current runner.
inline Result<RunResult> runProcess(const RunOptions& opts) { return processRunner().run(opts); }

}  // namespace korvane::platform
