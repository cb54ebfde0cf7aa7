/*
 * Runs a private nginx under a temporary prefix and follows it through its pid file, /proc and its
 * ports. The constructor lays out directories and picks ports; start() writes the configuration,
 * launches the master, detached or as a direct child, and waits until it accepts connections.
 * servers_ keeps the server text with its placeholders, from which waitUntilListening() learns
 * which ports to probe, so writeConfig() has to run before launch(). reload() and stop() find the
 * master through masterPid() and then watch the worker pids.
 */
#include "support/nginx_instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "support/file_helpers.h"
#include "support/loopback_port.h"
#include "support/wait_until.h"

extern char** environ;

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kWaitLimit = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again and the loop ends.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Parent pid and state letter from /proc/<pid>/stat; state 0 when gone.
std::pair<int, char> procStat(int pid) {
  std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself contain spaces or ")", so fields are
  // located from the last one. In "42 (nginx) S 7", the state is 2 characters behind it and the
  // parent pid 4.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return {0, 0};
  char state = stat[close + 2];
  int ppid = std::atoi(stat.c_str() + close + 4);
  return {ppid, state};
}

// A zombie counts as gone: a child that has ended stays in /proc until waitpid() collects it.
bool gone(int pid) {
  char state = procStat(pid).second;
  return state == 0 || state == 'Z' || state == 'X';
}

template <class Pred>
bool waitFor(Pred done) {
  return waitUntil(done, kWaitLimit, kPollInterval);
}

}  // namespace

bool NginxInstance::available() { return ::access(kBinary, X_OK) == 0; }

NginxInstance::NginxInstance(NginxInstanceOptions opts) : opts_(std::move(opts)) {
  prefix_ = dir_.path();
  config_ = path("conf/nginx.conf");
  for (const char* sub : {"conf", "logs", "temp", "certs", "html"}) fs::create_directories(path(sub));
  choosePorts();
}

NginxInstance::~NginxInstance() { stop(); }

// Replaces the whole set with distinct ports above 1024. Configuration text rendered earlier still
// names the old ones and must be written again.
void NginxInstance::choosePorts() {
  ports_.clear();
  while (ports_.size() < opts_.ports) {
    int port = freeLoopbackPort();
    if (port > 1024 && std::find(ports_.begin(), ports_.end(), port) == ports_.end())
      ports_.push_back(port);
  }
}

std::string NginxInstance::path(std::string_view rel) const {
  return prefix_ + "/" + std::string(rel);
}
std::string NginxInstance::pidFile() const { return path("logs/nginx.pid"); }
std::string NginxInstance::errorLog() const { return path("logs/error.log"); }
std::string NginxInstance::errorLogText() const { return readAll(errorLog()); }
std::string NginxInstance::verifyAddress(size_t i) const {
  return "127.0.0.1:" + std::to_string(port(i));
}

std::string NginxInstance::writeFile(std::string_view rel, std::string_view content,
                                     unsigned mode) const {
  std::string file = path(rel);
  fs::create_directories(fs::path(file).parent_path());
  // The mode is set after writing because chmod, unlike the mode given at creation, is not
  // narrowed by the umask.
  writeAll(file, content);
  ::chmod(file.c_str(), mode);
  return file;
}

NginxInstance::CertFiles NginxInstance::writeCert(std::string_view name, const TestCert& cert,
                                                  const TestCert* issuer) const {
  std::string base = "certs/" + std::string(name);
  return {writeFile(base + ".crt", issuer ? cert.chainPem(*issuer) : cert.certPem),
          writeFile(base + ".key", cert.keyPem, 0600)};
}

std::string NginxInstance::render(std::string_view servers) const {
  std::string user = opts_.user;
  // Started as root without this directive, nginx would switch its workers to a default
  // unprivileged account; naming root keeps them in the test's own.
  if (user.empty() && ::geteuid() == 0) user = "root";
  std::string text =
      "# Test instance: everything it writes stays under @PREFIX@.\n"
      "daemon " + std::string(opts_.daemon ? "on" : "off") + ";\n"
      "worker_processes 1;\n"
      "pid @PREFIX@/logs/nginx.pid;\n"
      "lock_file @PREFIX@/logs/nginx.lock;\n"
      "error_log @PREFIX@/logs/error.log notice;\n" +
      (user.empty() ? std::string() : "user " + user + ";\n") + opts_.mainExtra +
      "\nevents {\n    worker_connections 128;\n}\n"
      "http {\n"
      "    access_log @PREFIX@/logs/access.log;\n"
      "    client_body_temp_path @PREFIX@/temp/client_body;\n"
      "    proxy_temp_path @PREFIX@/temp/proxy;\n"
      "    fastcgi_temp_path @PREFIX@/temp/fastcgi;\n"
      "    uwsgi_temp_path @PREFIX@/temp/uwsgi;\n"
      "    scgi_temp_path @PREFIX@/temp/scgi;\n"
      "    default_type application/octet-stream;\n" +
      opts_.httpExtra + "\n" + std::string(servers) + "\n}\n";
  // Expansion comes after assembly, so mainExtra and httpExtra may use the placeholders too. The
  // closing "@" keeps "@PORT1@" from matching inside "@PORT10@", and an index beyond the chosen
  // ports stays unexpanded.
  replaceAll(text, "@PREFIX@", prefix_);
  for (size_t i = 0; i < ports_.size(); ++i)
    replaceAll(text, "@PORT" + std::to_string(i) + "@", std::to_string(ports_[i]));
  return text;
}

Status NginxInstance::writeConfig(std::string_view servers) {
  servers_ = std::string(servers);
  writeAll(config_, render(servers_));
  return {};
}

Status NginxInstance::start(std::string_view servers) {
  Status st;
  // Another program may take a chosen port before nginx binds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    (void)writeConfig(servers);
    st = launch();
    // Only a lost port is worth another try; any other failure would recur and is returned at
    // once. The next round renders the configuration again with the new ports.
    if (st || st.error().text().find("Address already in use") == std::string::npos) return st;
    stop();
    choosePorts();
  }
  return st;
}

Status NginxInstance::launch() {
  std::vector<std::string> argv = {binary_, "-p", prefix_ + "/", "-c", config_, "-e", errorLog()};
  if (opts_.daemon) {
    platform::RunOptions run;
    run.argv = argv;
    run.timeout = kWaitLimit;
    auto r = platform::runProcess(run);
    if (!r) return fail(r.error());
    if (r->exitCode != 0) return fail("nginx did not start: " + r->output);
    // The launching process can exit before the detached master has written its pid file, so its
    // exit code alone does not prove that a master is there.
    if (!waitFor([&] { return masterPid() > 0; }))
      return fail("nginx wrote no pid file: " + errorLogText());
    return waitUntilListening(masterPid());
  }
  std::vector<char*> args;
  // These pointers lead into argv's strings, so argv must stay unchanged until the spawn; the list
  // has to end with a null pointer.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string console = path("logs/console.log");
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Actions run in the order added, so descriptor 1 already points at the console log when it is
  // duplicated to stderr.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, binary_.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return failSys(rc, "spawn nginx");
  // Recorded before the wait, so stop() can end and collect the child even if it never starts to
  // listen.
  child_ = pid;
  return waitUntilListening(pid);
}

Status NginxInstance::waitUntilListening(int pid) const {
  // True here means only that waiting is over. A dead process ends the wait early, and the check
  // after it tells that apart from success. For a child, waitpid() with WNOHANG returns 0 as long
  // as it runs.
  bool ready = waitFor([&] {
    if (child_ > 0 ? ::waitpid(child_, nullptr, WNOHANG) != 0 : gone(pid)) return true;
    // Ports that the server text does not name are skipped: with only "@PORT0@" in use, nothing
    // will ever listen on the second port.
    for (size_t i = 0; i < ports_.size(); ++i)
      if (servers_.find("@PORT" + std::to_string(i) + "@") != std::string::npos &&
          !accepts(ports_[i]))
        return false;
    return true;
  });
  if (ready && !(child_ > 0 ? gone(child_) : gone(pid))) return {};
  return fail("nginx is not listening: " + readAll(path("logs/console.log")) + errorLogText());
}

int NginxInstance::masterPid() const {
  std::string text = readAll(pidFile());
  int pid = std::atoi(text.c_str());
  // A direct child is known before its pid file exists, so its pid fills that gap.
  if (pid <= 0 && child_ > 0 && !gone(child_)) return child_;
  if (pid <= 0 || gone(pid)) return 0;
  // A stale pid file must not make us signal a process that is not ours.
  std::string cmdline = readAll("/proc/" + std::to_string(pid) + "/cmdline");
  // The configuration path is passed with -c and lies in this instance's temporary directory, so
  // finding it in the command line ties the pid to this instance.
  return cmdline.find(config_) == std::string::npos ? 0 : pid;
}

std::vector<int> NginxInstance::workerPids() const {
  std::vector<int> workers;
  int master = masterPid();
  if (master <= 0) return workers;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::atoi(name.c_str());
    auto [ppid, state] = procStat(pid);
    // A process that ended after the directory was listed yields {0, 0} and drops out here.
    if (ppid == master && state != 'Z' && state != 0) workers.push_back(pid);
  }
  return workers;
}

Status NginxInstance::reload() {
  platform::RunOptions test;
  // Tested first because a master that is signalled with a broken configuration keeps its old
  // workers, and the wait below would just run into its limit.
  test.argv = {binary_, "-t", "-p", prefix_ + "/", "-c", config_, "-e", errorLog()};
  test.timeout = kWaitLimit;
  auto r = platform::runProcess(test);
  if (!r) return fail(r.error());
  if (r->exitCode != 0) return fail("nginx -t failed: " + r->output);
  int master = masterPid();
  if (master <= 0) return fail("nginx is not running");
  // Has to be read before the signal. With old worker 11, the set {11, 12} keeps the wait going
  // and {12} ends it; an empty set does not count as replaced.
  auto before = workerPids();
  if (::kill(master, SIGHUP) != 0) return failSys(errno, "signal nginx");
  bool replaced = waitFor([&] {
    auto now = workerPids();
    if (now.empty()) return false;
    for (int old : before)
      if (std::find(now.begin(), now.end(), old) != now.end()) return false;
    return true;
  });
  if (!replaced) return fail("nginx kept its old workers: " + errorLogText());
  return {};
}

void NginxInstance::stop() {
  int master = masterPid();
  if (master <= 0 && child_ > 0) master = child_;
  if (master > 0) {
    // Collected while the master lives: workers are found by their parent pid, which changes once
    // the master has died.
    auto workers = workerPids();
    ::kill(master, SIGTERM);
    if (!waitFor([&] { return gone(master); })) {
      ::kill(master, SIGKILL);
      // A master ended by SIGKILL cannot shut down its workers, so each one is killed directly.
      for (int w : workers) ::kill(w, SIGKILL);
    }
    // The ports are free only once the workers are gone too.
    waitFor([&] {
      for (int w : workers)
        if (!gone(w)) return false;
      return true;
    });
  }
  // Collects the ended child so that no zombie remains; resetting child_ lets a repeated stop()
  // skip this step.
  if (child_ > 0) {
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }
}

}  // namespace korvane::testing
