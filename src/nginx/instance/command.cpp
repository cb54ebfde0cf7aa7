/*
 * Turns instance settings and an action into a checked nginx run and reports how it went.
 * nginxCommand settles everything that can be refused before a process starts: the settings, the
 * action, then the binary, which it opens and hands over inside the run options. runNginx takes
 * those options, caps the output, runs them and joins the failure with what nginx printed into one
 * error.
 */
#include "nginx/instance/command.h"

#include "nginx/instance/binary_trust.h"
#include "platform/env.h"

namespace korvane::nginx {
namespace {

constexpr const char* kUnsafeBinary = "nginx 程序位置不安全：";

bool isSupportedAction(std::string_view action) {
  return action == "dump" || action == "test" || action == "reload";
}

// Exactly one separator ends the result: "/opt/nginx//" becomes "/opt/nginx/", and "/" stays "/".
// An empty dir would become the root, so nginxArgs calls this only for a non-empty Prefix.
std::string withTrailingSeparator(std::string dir) {
  while (!dir.empty() && dir.back() == platform::kPathSep) dir.pop_back();
  dir += platform::kPathSep;
  return dir;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

}  // namespace

std::optional<Error> nginxRunFailure(const platform::RunResult& r) {
  // Tested first, so a run that hit its limit is reported as a timeout even if it also carries a
  // signal.
  if (r.timedOut)
    return Error("timed out after " + std::to_string(kNginxCommandLimit.count()) + "s");
  if (r.signal != 0) return Error("signal: " + std::to_string(r.signal));
  if (r.exitCode != 0) return Error("exit status " + std::to_string(r.exitCode));
  return std::nullopt;
}

std::vector<std::string> nginxArgs(const NginxSettings& s, std::string_view action) {
  std::vector<std::string> args = {"-c", s.Config};
  if (!s.Prefix.empty()) {
    args.push_back("-p");
    args.push_back(withTrailingSeparator(s.Prefix));
  }
  if (action == "dump") {
    args.push_back("-T");
  } else if (action == "test") {
    args.push_back("-t");
  } else {
    args.push_back("-s");
    args.push_back("reload");
  }
  return args;
}

Result<platform::RunOptions> nginxCommand(std::chrono::milliseconds limit, std::string_view action,
                                          const NginxSettings& s) {
  if (auto st = validateNginx(s); !st) return fail(st.error());
  // nginxArgs treats an unknown action as a reload, so a misspelt one has to stop here.
  if (!isSupportedAction(action)) return fail("unsupported Nginx action");
  auto binary = platform::env().realPath(s.Binary);
  if (!binary) return fail(Error::wrapIn(kUnsafeBinary, binary.error()));
  auto program = openTrustedNginx(*binary);
  if (!program) return fail(Error::wrapIn(kUnsafeBinary, program.error()));
  platform::RunOptions opts;
  opts.argv.push_back(*binary);
  opts.programFile = std::move(*program);
  for (auto& a : nginxArgs(s, action)) opts.argv.push_back(std::move(a));
  opts.workingDir = s.Prefix;
  opts.timeout = limit;
  // nginx writes its diagnostics to standard error; without the merge runNginx's error would lack
  // them.
  opts.mergeStderr = true;
  return opts;
}

Status runNginx(const NginxSettings& s, const std::string& action) {
  auto cmd = nginxCommand(kNginxCommandLimit, action, s);
  if (!cmd) return fail(cmd.error());
  cmd->outputCap = kNginxMessageOutputCap;
  auto run = platform::runProcess(*cmd);
  std::optional<Error> failure;
  // A view into run->output, so run has to outlive it; it stays empty when the process could not
  // be run.
  std::string_view output;
  if (!run) {
    failure = run.error();
  } else {
    failure = nginxRunFailure(*run);
    output = run->output;
  }
  if (!failure) return {};
  output = trimSpace(output.substr(0, kNginxMessageOutputCap));
  return fail(Error::wrapIn("nginx " + action + ": ", std::move(*failure), ": " + std::string(output)));
}

platform::Hook<Status(const NginxSettings&, const std::string&)> runNginxFunc{runNginx};

}  // namespace korvane::nginx
