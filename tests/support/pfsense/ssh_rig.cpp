/*
 * Lays out a device tree, keys and a configuration in a temporary directory and runs sshd over
 * them as a child process. The constructor writes every file the server is pointed at before it
 * starts the server, then waits for the log to report the listening socket. pid_ carries the
 * outcome: it stays or becomes -1 when setup fails, and ok() and the destructor go by it.
 * authorize(), setCommand() and writeFile() later change files on disk, so a running server needs
 * no restart to meet them in its next session.
 */
#include "support/pfsense/ssh_rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives "", so a log or pid file not yet written reads as empty.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes missing parent directories and replaces old content. The mode is set explicitly, so the
// umask does not decide it.
void put(const std::string& path, const std::string& content, fs::perms mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

// No descriptor of the test program (a lock of the suite's runner, say)
// may live on in the server or what it starts.
pid_t spawn(const std::vector<std::string>& argv) {
  // Built before the fork, so the child has nothing to allocate: another thread may have held the
  // heap's lock at that moment. The pointers borrow argv's strings, and execv needs the closing
  // null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    // A signal mask survives execv. Were SIGTERM blocked in the calling thread, sshd would start
    // with it blocked too.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::close_range(3, ~0U, 0);
    // A test that dies without its destructors does not leave sshd behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(devnull);
  return pid;
}

const char* kStandinDir = KORVANE_PFSENSE_STANDIN_DIR;

}  // namespace

std::string shellOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

SSHRig::SSHRig() {
  const std::string d = dir_.path();
  hostKey_ = d + "/host_key";
  // Returning here leaves pid_ at -1, so ok() is false and the destructor has no server to stop.
  if (std::system(("ssh-keygen -q -t ed25519 -N '' -C rig -f " + hostKey_).c_str()) != 0) return;
  std::istringstream fp(shellOutput("ssh-keygen -lf " + hostKey_ + ".pub"));
  std::string bits;
  // The line reads like "256 SHA256:abc rig (ED25519)": the first word is the key length, the
  // second the pin.
  fp >> bits >> pin_;
  put(d + "/authorized_keys", "", fs::perms(0600));
  // The device's own layout under the rig's root.
  put(file("usr/local/pkg/haproxy/haproxy.inc"), slurp(std::string(kStandinDir) + "/pkg/haproxy/haproxy.inc"),
      fs::perms(0644));
  for (auto sub : {"conf", "inject", "var/run", "var/etc", "etc"}) fs::create_directories(file(sub));
  put(file("etc/version"), "2.4.4-RELEASE\n", fs::perms(0644));
  fs::create_directories(file("usr/local/sbin"));
  fs::create_symlink("/usr/sbin/haproxy", file("usr/local/sbin/haproxy"));
  put(file("etc/version.patch"), "3\n", fs::perms(0644));
  // Writes the default command.sh, which ForceCommand below names.
  setCommand("");
  port_ = freeLoopbackPort();
  // StrictModes is off because the key file lies under a temporary directory, whose parents may be
  // writable by others and would make sshd refuse the keys.
  put(d + "/sshd_config",
      "ListenAddress 127.0.0.1\nPort " + std::to_string(port_) + "\nHostKey " + hostKey_ +
          "\nPidFile none\nAuthorizedKeysFile " + d +
          "/authorized_keys\nStrictModes no\nPermitRootLogin yes\nPasswordAuthentication yes\n"
          "KbdInteractiveAuthentication no\nUsePAM no\nLogLevel VERBOSE\nForceCommand " + d +
          "/command.sh\n",
      fs::perms(0600));
  // The server's privilege separation directory, as its package would make it.
  ::mkdir("/run/sshd", 0755);
  // -D keeps sshd from detaching, so the pid spawn returns is the server's own and can be
  // signalled and waited for.
  pid_ = spawn({"/usr/sbin/sshd", "-D", "-f", d + "/sshd_config", "-E", d + "/sshd.log"});
  // Ready once it says so; a probe connection would show in its log.
  auto ready = [&] { return slurp(d + "/sshd.log").find("Server listening on") != std::string::npos; };
  // At most 200 waits of 25 ms, about five seconds. The check after the loop also catches a line
  // logged during the last wait.
  for (int i = 0; i < 200 && !ready(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!ready()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The child is reaped by now, so its number must not be kept for the destructor to signal.
    pid_ = -1;
  }
}

SSHRig::~SSHRig() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // haproxy is not a child of this process, so it is found by its pid file, which still exists
  // because dir_ is destroyed after this body. Zero must be excluded: kill(0) would signal the
  // test's own process group.
  if (pid_t h = haproxyPid(); h > 0) ::kill(h, SIGKILL);
}

// Takes the leading number, so "812\n" gives 812. A missing or empty file gives 0.
pid_t SSHRig::haproxyPid() const {
  std::string text = readFile("var/run/haproxy.pid");
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

void SSHRig::authorize(const std::string& publicLine) const {
  std::ofstream(dir_.path() + "/authorized_keys", std::ios::app) << publicLine << "\n";
}

std::string SSHRig::deviceCommand() {
  return "/usr/bin/php -d include_path=" + std::string(kStandinDir) + ":" + kStandinDir + "/pkg";
}

// The script exits with 126 unless the client asked for exactly /usr/local/bin/php, whichever body
// follows. An empty body selects the device program, run by exec so that it takes the shell's
// place and its exit status is the session's.
void SSHRig::setCommand(const std::string& body) const {
  std::string run = body.empty() ? "exec " + deviceCommand() : body;
  put(dir_.path() + "/command.sh",
      "#!/bin/sh\n[ \"$SSH_ORIGINAL_COMMAND\" = /usr/local/bin/php ] || exit 126\n"
      "export BRISVAL_RIG_ROOT=" + root() + "\n" + run + "\n",
      fs::perms(0755));
}

std::string SSHRig::sshdLog() const { return slurp(dir_.path() + "/sshd.log"); }

void SSHRig::writeFile(const std::string& rel, const std::string& content) const {
  put(file(rel), content, fs::perms(0644));
}

std::string SSHRig::readFile(const std::string& rel) const { return slurp(file(rel)); }

}  // namespace korvane::testing
