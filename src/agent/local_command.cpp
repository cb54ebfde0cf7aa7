/*
 * Decides whether a registered program may be started, and starts it without a shell. Validation
 * goes from cheap to costly: the path's form, the file type, the working directory, the given
 * name, then the resolved file's name and first bytes. The first refusal is returned unchanged. A
 * run repeats the whole validation, because the file may have changed since an earlier check, then
 * resolves the path and starts the result. Whatever goes wrong after validation is returned under
 * one common prefix.
 */
#include "agent/local_command.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "platform/env.h"
#include "platform/process.h"
#include "util/trim.h"

namespace korvane::agent {
namespace {

using platform::env;

// Entries must be lower case, since names are lowered before the lookup. Keep the count equal to
// the list: a larger one leaves empty entries, which an empty name would match.
constexpr std::array<std::string_view, 15> kInterpreters = {
    "sh",   "bash",     "zsh",    "dash",    "cmd",  "cmd.exe", "powershell", "powershell.exe",
    "pwsh", "pwsh.exe", "python", "python3", "node", "perl",    "ruby"};

constexpr const char* kNotAbsolute = "command binary must be an absolute local path";
constexpr const char* kNotRegular = "command binary must be a regular file";
constexpr const char* kBadWorkingDir =
    "command working directory must be an existing absolute local directory";

// Empty passes, as it stands for the agent's own directory.
Status checkWorkingDir(const std::string& dir) {
  if (dir.empty()) return {};
  if (!platform::isAbsolutePath(dir)) return fail(kBadWorkingDir);
  auto info = env().stat(dir);
  if (!info || info->type != platform::FileType::Directory) return fail(kBadWorkingDir);
  return {};
}

// The refusal looks at the file that will really run, so a link with an
// innocent name cannot smuggle in a shell or a script.
Status checkTarget(const std::string& program) {
  auto target = env().realPath(program);
  if (!target) return fail(target.error());
  if (isInterpreterName(platform::baseName(*target))) return fail(kInterpreterRefused);
  auto head = env().readFileHead(*target, 2);
  if (!head) return fail(head.error());
  if (*head == "#!") return fail(kScriptRefused);
  return {};
}

// Nothing is returned for a clean exit. The time limit is tested first, so a run that was killed
// for it and also carries a signal is reported as timed out.
std::optional<Error> runFailure(const platform::RunResult& r) {
  if (r.timedOut)
    return Error("killed after the " + std::to_string(kLocalCommandLimit.count()) + "s time limit");
  if (r.signal != 0) return Error("signal: " + std::to_string(r.signal));
  if (r.exitCode != 0) return Error("exit status " + std::to_string(r.exitCode));
  return std::nullopt;
}

// The cut comes before the trim, so the text kept can be shorter than the cap.
Error commandFailed(Error cause, std::string_view output) {
  output = output.substr(0, kLocalCommandOutputCap);
  return Error::wrapIn("local service command failed: ", std::move(cause),
                       ": " + util::trimSpace(output));
}

}  // namespace

bool isInterpreterName(std::string_view fileName) {
  std::string name(fileName);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  auto listed = [](std::string_view n) {
    return std::find(kInterpreters.begin(), kInterpreters.end(), n) != kInterpreters.end();
  };
  if (listed(name)) return true;
  // Installed interpreters carry a dotted version ("python3.11", "perl5.36.0");
  // bare digits belong to the name ("node18" is some other program).
  size_t end = name.find_last_not_of("0123456789.");
  // No position means the name is empty or all digits and dots; a position at the last character
  // means no version follows. Neither can be a versioned interpreter.
  if (end == std::string::npos || end + 1 == name.size()) return false;
  std::string_view version = std::string_view(name).substr(end + 1);
  // "Python3.11.exe" arrives here as "python3.11": end is 5, the version is "3.11", and "python"
  // is listed, so it is refused. "node18" has no dot in "18" and passes.
  return version.find('.') != std::string_view::npos && listed(name.substr(0, end + 1));
}

Status validateLocalCommand(const std::string& program, const std::vector<std::string>& /*args*/,
                            const std::string& workingDir) {
  if (!platform::isAbsolutePath(program)) return fail(kNotAbsolute);
  auto info = env().stat(program);
  if (!info) return fail(info.error());
  if (info->type != platform::FileType::Regular) return fail(kNotRegular);
  if (auto st = checkWorkingDir(workingDir); !st) return st;
  // The given name is tested as well as the target's: a link called "sh" is refused here even if
  // it leads to a file with an unlisted name.
  if (isInterpreterName(platform::baseName(program))) return fail(kInterpreterRefused);
  return checkTarget(program);
}

Status validateLocalCommand(const LocalCommand& c) {
  return validateLocalCommand(c.Binary, c.Args, c.WorkingDir);
}

Status runLocalCommand(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workingDir) {
  if (auto st = validateLocalCommand(program, args, workingDir); !st) return st;
  // The checked file itself runs, not whatever a link points to by then,
  // under the registered name: programs such as xzcat act by the name they
  // are called under.
  auto target = env().realPath(program);
  if (!target) return fail(commandFailed(target.error(), ""));

  platform::RunOptions opts;
  opts.program = *target;
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.workingDir = workingDir;
  opts.timeout = kLocalCommandLimit;
  opts.outputCap = kLocalCommandOutputCap;
  opts.mergeStderr = true;
  auto run = platform::runProcess(opts);
  if (!run) return fail(commandFailed(run.error(), ""));
  // Only a program that started has output to attach; the failures above pass an empty text.
  if (auto failure = runFailure(*run)) return fail(commandFailed(*failure, run->output));
  return {};
}

Status runLocalCommand(const LocalCommand& c) {
  return runLocalCommand(c.Binary, c.Args, c.WorkingDir);
}

}  // namespace korvane::agent
