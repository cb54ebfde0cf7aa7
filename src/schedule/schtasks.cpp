/*
 * Creates, deletes and queries the update task by running the schtasks program and judging its
 * exit status and output. Creation checks the time, finds the executable and working directory,
 * writes the XML definition to a temporary file and passes that file's path to schtasks. The three
 * operations share one runner, which turns a missing program, a timeout, a signal or a nonzero
 * status into an error text. No task state is cached here.
 */
#include "schedule/schtasks.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/system_dir.h"

namespace korvane::schedule {
namespace {

constexpr auto kRunLimit = std::chrono::seconds(60);

struct Run {
  std::string error;  // empty: ended with status 0
  std::string output;
};

// An empty error is the success mark, so each failing path must supply a text. stderr is merged
// into output because callers quote it and DeleteTask searches it.
Run runSchtasks(std::vector<std::string> args) {
  auto path = schtasksPath();
  if (!path) return {path.error().text(), ""};
  platform::RunOptions opts;
  opts.argv.push_back(*path);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.timeout = kRunLimit;
  opts.mergeStderr = true;
  opts.outputCap = 64 * 1024;
  auto r = platform::runProcess(opts);
  if (!r) return {r.error().text(), ""};
  if (r->timedOut) return {"timed out", r->output};
  if (r->exitCode != 0) {
    // A negative exit code means there is no exit status to report, so the signal is named
    // instead.
    std::string why = r->exitCode >= 0 ? fmt::format("exit status {}", r->exitCode)
                                       : fmt::format("signal: {}", r->signal);
    return {why, r->output};
  }
  return {"", r->output};
}

// Lowercases a copy, so "Cannot find" and "cannot find" both match.
bool mentionsCannotFind(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("cannot find") != std::string::npos;
}

// A private file in the temporary directory, removed when this goes.
class TaskFile {
 public:
  Status create(std::string_view content) {
    // Shared by the whole process and raised on each attempt, so threads get different names; the
    // pid separates processes.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string path = fmt::format("{}/korvane-task-{}-{}.xml", platform::tempDir(), ::getpid(),
                                     counter.fetch_add(1));
      auto file = platform::env().createExclusive(path, 0600);
      // Any failure to create, not just a name already taken, moves on to the next number, up to
      // eight tries.
      if (!file) continue;
      // Recorded before the write, so the destructor also removes a file whose append or close
      // failed.
      path_ = path;
      auto* f = file->get();
      if (auto s = f->append(content); !s) return s;
      return f->close();
    }
    return fail("create task definition file in " + platform::tempDir());
  }
  const std::string& path() const { return path_; }
  ~TaskFile() {
    if (!path_.empty()) (void)platform::env().removeFile(path_);
  }

 private:
  std::string path_;
};

Result<std::string> workingDirectory() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return fail("working directory: " + ec.message());
  return dir.string();
}

}  // namespace

Result<std::string> schtasksPath() {
  auto dir = platform::systemDirectory();
  if (!dir) return fail(dir.error());
  return *dir + "/" + platform::executableFileName("schtasks");
}

Status CreateOrReplaceTask(const std::string& time) {
  if (!validStartTime(time)) return fail("invalid time, want HH:MM");
  auto exe = platform::executablePath();
  if (!exe) return fail(exe.error());
  auto dir = workingDirectory();
  if (!dir) return fail(dir.error());
  // Must live until runSchtasks returns, since schtasks reads the file by path and the destructor
  // deletes it.
  TaskFile file;
  if (auto s = file.create(utf16leWithBom(taskDefinitionXml({*exe, *dir}, time))); !s) return s;
  // With /f an existing task of this name is overwritten without a prompt, which is what makes
  // this a replace.
  auto run = runSchtasks({"/create", "/tn", kTaskName, "/xml", file.path(), "/f"});
  if (!run.error.empty()) return fail(fmt::format("schtasks failed: {}: {}", run.error, run.output));
  return {};
}

Status DeleteTask() {
  auto run = runSchtasks({"/delete", "/tn", kTaskName, "/f"});
  // A task that is already gone counts as deleted. Only the program's output is searched, so a
  // failure to start schtasks is still reported.
  if (run.error.empty() || mentionsCannotFind(run.output)) return {};
  return fail(fmt::format("schtasks delete failed: {}: {}", run.error, run.output));
}

std::string QueryTaskStatus() {
  auto run = runSchtasks({"/query", "/tn", kTaskName});
  return run.error.empty() ? kTaskEnabled : kTaskDisabled;
}

}  // namespace korvane::schedule
