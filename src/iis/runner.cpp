/*
 * Runs a PowerShell script with a JSON request and returns its output. Each run gets its own
 * randomly named directory under the runtime directory, holding the script, the request and, if
 * there is a secret, a password file whose path the request names. A guard object removes that
 * directory on every return. Directories that a killed process left behind are swept at the start
 * of a later run. Output that goes into an error passes redactSecret first.
 */
#include "iis/runner.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "iis/json_read.h"
#include "iis/os_gate.h"
#include "iis/redact.h"
#include "platform/access_control.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/system_dir.h"
#include "util/files.h"
#include "util/hex.h"
#include "util/logger.h"
#include "util/trim.h"

namespace korvane::iis {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr int kRunDirAttempts = 8;
constexpr const char* kRequestFile = "request.json";

std::string withoutBom(std::string text) {
  if (text.starts_with(kBom)) text.erase(0, kBom.size());
  return text;
}

// Removes the regular files of a run directory, then the directory; nothing
// inside is followed.
void removeRunDir(const std::string& dir) {
  auto& env = platform::env();
  if (auto names = env.listDir(dir)) {
    for (const auto& name : *names) (void)env.removeFile(platform::joinPath(dir, name));
  }
  // A directory already gone counts as success. Other failures are only logged, because the
  // destructor of RunDir has no caller to report to.
  if (auto st = env.removeDir(dir); !st && !platform::isNotFound(st.error()))
    util::logLine("[iis] remove run directory {}: {}", dir, st.error().text());
}

// Owns one run directory and deletes it at the end of the scope. Copying is barred, as a second
// owner would delete the directory while the first still uses it.
class RunDir {
 public:
  explicit RunDir(std::string path) : path_(std::move(path)) {}
  ~RunDir() { removeRunDir(path_); }
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Result<std::string> makeRuntimeDir() {
  auto& env = platform::env();
  const std::string dir = iisRuntimeDir();
  if (auto st = env.createDirs(dir, 0700); !st) return fail(st.error());
  // Mode and access list are set on each run, not just at creation, so a directory that already
  // existed is tightened too before any secret is put in it.
  if (auto st = env.chmodDirNoFollow(dir, 0700); !st) return fail(st.error());
  if (auto st = platform::restrictWithReaders(dir, {}); !st) return fail(st.error());
  // iisRuntimeDir is relative to the working directory; the script and request paths given to
  // PowerShell are built on the resolved one.
  auto real = env.realPath(dir);
  if (!real) return fail(real.error());
  return *real;
}

Result<std::string> makeRunDir(const std::string& runtime) {
  // Eight random bytes give a name of 16 hex digits after the prefix. Only a name already taken is
  // worth another try; any other error would come back, so it ends the loop.
  for (int i = 0; i < kRunDirAttempts; ++i) {
    unsigned char buf[8];
    if (RAND_bytes(buf, sizeof buf) != 1) return fail("secure random source unavailable");
    const std::string dir = platform::joinPath(
        runtime, kRunDirPrefix + util::toHex(std::string_view(reinterpret_cast<char*>(buf), sizeof buf)));
    auto st = platform::env().createDir(dir, 0700);
    if (st) return dir;
    if (platform::sysCode(st.error()) != EEXIST) return fail(st.error());
  }
  return fail("no free run directory name");
}

std::string runError(const platform::RunResult& r, std::chrono::milliseconds limit) {
  // Tested first, as a run killed at its limit may show a signal or exit code as well, which would
  // hide the cause. A limit of 1500 ms reads "1.5s".
  if (r.timedOut) return fmt::format("killed after the time limit of {}s", limit.count() / 1000.0);
  if (r.truncated) return fmt::format("output larger than {} bytes", kRunnerOutputCap);
  if (r.signal != 0) return fmt::format("signal: {}", r.signal);
  return fmt::format("exit status {}", r.exitCode);
}

std::string shownOutput(std::string_view output, const std::string& secret) {
  // Redaction comes before the cut: cutting first could leave the front part of a secret that no
  // longer matches.
  std::string text = redactSecret(util::trimSpace(output), secret);
  if (text.size() > kRunnerErrorOutputBytes) text.resize(kRunnerErrorOutputBytes);
  return text;
}

// The run held a password: its password file is there, or (as runs of
// earlier versions left it) its request names one. Nothing is followed;
// anything unreadable or not of our shape holds none.
bool heldPassword(const std::string& dir) {
  auto& env = platform::env();
  if (auto file = env.lstat(platform::joinPath(dir, kPasswordFile));
      file && file->type == platform::FileType::Regular)
    return true;
  auto read = env.readRegularNoFollow(platform::joinPath(dir, kRequestFile), kStaleRequestCap);
  if (!read) return false;
  auto request = parseJSON(read->second);
  if (!request || !request->is_object()) return false;
  auto it = request->find("password");
  return it != request->end() && it->is_string() && !it->get<std::string>().empty();
}

Error runFailure(Error cause, std::string_view output, const std::string& secret) {
  return Error::wrapIn("IIS local operation failed: ", std::move(cause),
                       ": " + shownOutput(output, secret));
}

}  // namespace

std::string iisRuntimeDir() { return platform::joinPath("config", "iis-runtime"); }

Result<std::string> powershellPath() {
  auto path = platform::systemDirectory();
  if (!path) return fail(path.error());
  for (const char* part : {"WindowsPowerShell", "v1.0", "powershell.exe"})
    *path = platform::joinPath(*path, part);
  return path;
}

Result<std::string> runIISTemplate(std::string_view script, const std::string& fileName,
                                   const nlohmann::ordered_json& request,
                                   std::chrono::milliseconds limit, const std::string& secret) {
  if (!iisSupportedOSFunc()) return fail(kIISUnsupportedOS);
  auto runtime = makeRuntimeDir();
  if (!runtime) return fail(runtime.error());
  // Swept before this run's own directory is made.
  removeStaleRunDirs(platform::now());
  auto made = makeRunDir(*runtime);
  if (!made) return fail(made.error());
  // From here on each return, failed or not, removes the directory with the script, request and
  // password in it.
  RunDir run(*made);

  const std::string scriptPath = platform::joinPath(run.path(), fileName);
  const std::string requestPath = platform::joinPath(run.path(), kRequestFile);
  if (auto st = util::replaceAtomic(scriptPath, script, 0600); !st) return fail(st.error());
  // A copy, so the password path is added without touching the caller's request. The secret's text
  // goes only into its own file.
  nlohmann::ordered_json sent = request;
  if (!secret.empty()) {
    const std::string passwordPath = platform::joinPath(run.path(), kPasswordFile);
    // Private, and moved into place: nothing at its name is followed.
    if (auto st = util::replaceAtomic(passwordPath, secret, 0600); !st) return fail(st.error());
    sent["passwordPath"] = passwordPath;
  }
  if (auto st = util::writeLocalJSON(requestPath, sent); !st) return fail(st.error());

  auto program = powershellPath();
  if (!program) return fail(runFailure(program.error(), "", secret));
  // PowerShell hands everything after -File to the script, so its own switches have to stand
  // before it.
  platform::RunOptions opts;
  // Bypass sets the policy of this process only; one set by Group Policy
  // still wins.
  opts.argv = {*program, "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
               "-File", scriptPath, "-RequestPath", requestPath};
  opts.timeout = limit;
  opts.outputCap = kRunnerOutputCap;
  opts.mergeStderr = true;
  opts.endGroupAtExit = true;
  auto ran = platform::runProcess(opts);
  if (!ran) return fail(runFailure(ran.error(), "", secret));
  // Output counts as an answer only after a clean exit. Otherwise it may be cut short, and is used
  // just as redacted detail of the error.
  if (ran->timedOut || ran->truncated || ran->signal != 0 || ran->exitCode != 0)
    return fail(runFailure(Error(runError(*ran, limit)), ran->output, secret));
  return trimAnswer(ran->output);
}

std::string trimAnswer(std::string_view output) { return withoutBom(util::trimSpace(output)); }

std::string lastLine(std::string_view output) {
  // Script messages may precede the answer, as stderr is merged into the output. Trimming first
  // keeps a final line break from making the last line empty: "note", CR LF, "{}", CR LF gives
  // "{}".
  const std::string trimmed = util::trimSpace(output);
  const size_t nl = trimmed.rfind('\n');
  const std::string_view last =
      nl == std::string::npos ? std::string_view(trimmed) : std::string_view(trimmed).substr(nl + 1);
  return withoutBom(util::trimSpace(last));
}

void removeStaleRunDirs(platform::TimePoint now) {
  auto& env = platform::env();
  const std::string runtime = iisRuntimeDir();
  auto names = env.listDir(runtime);
  if (!names) return;
  // In nanoseconds since the epoch, to compare with mtimeNs. A directory last changed exactly
  // kStaleRunAge ago is already old enough; a younger one may belong to a run still going on.
  const int64_t cutoff =
      std::chrono::duration_cast<std::chrono::nanoseconds>((now - kStaleRunAge).time_since_epoch()).count();
  for (const auto& name : *names) {
    if (!name.starts_with(kRunDirPrefix)) continue;
    const std::string dir = platform::joinPath(runtime, name);
    auto info = env.lstat(dir);
    if (!info || info->type != platform::FileType::Directory || info->mtimeNs > cutoff) continue;
    // Old directories that show no sign of a password are left where they are.
    if (heldPassword(dir)) removeRunDir(dir);
  }
}

}  // namespace korvane::iis
