/*
 * Answers host and console questions from POSIX sources: environment variables, the passwd entry,
 * /proc, os-release, uname and isatty. No state is kept between calls, so an answer reflects the
 * process at that moment. The Windows notions get fixed answers here: version zero, no registry, a
 * console already attached and nothing to free. Functions returning a Result or Status carry an
 * errno on failure, while the plain string ones fall back to a default or an empty string.
 */
#include "platform/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/env.h"
#include "platform/passwd.h"

namespace korvane::platform {
namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Strips one matching pair only; the size check keeps a lone quote character from being treated as
// both ends.
std::string unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

std::string prettyName(const std::string& osRelease) {
  size_t start = 0;
  while (start < osRelease.size()) {
    size_t end = osRelease.find('\n', start);
    if (end == std::string::npos) end = osRelease.size();
    std::string_view line(osRelease.data() + start, end - start);
    if (line.starts_with("PRETTY_NAME=")) return unquote(std::string(line.substr(12)));
    // A last line without a newline has end at the text's size, so this steps past it and ends the
    // loop.
    start = end + 1;
  }
  return "";
}

}  // namespace

Result<std::string> homeDir() {
  // An empty HOME counts as unset and falls through to the effective user's passwd entry.
  if (auto home = envValue("HOME"); !home.empty()) return home;
  auto entry = passwdEntry(::geteuid());
  if (entry && !entry->home.empty()) return entry->home;
  int code = entry ? ENOENT : sysCode(entry.error());
  return failSys(code ? code : ENOENT, "home directory: $HOME is unset and no passwd entry");
}

std::string tempDir() {
  auto dir = envValue("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return failSys(errno, "readlink /proc/self/exe");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string osName() {
  if (auto text = env().readFile("/etc/os-release", 64 * 1024)) {
    if (auto name = prettyName(*text); !name.empty()) return name;
  }
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return std::string(u.sysname) + " " + u.release;
}

WindowsVersion windowsVersion() { return {}; }

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Result<std::string> readRegistryString(const std::string& key, const std::string& value) {
  return failSys(ENOENT, "registry value " + key + "\\" + value + ": this system has no registry");
}

AttachResult attachParentConsole() { return {AttachOutcome::AlreadyHasConsole, ""}; }

int consoleProcessCount() {
  for (int fd = 0; fd <= 2; ++fd)
    if (::isatty(fd)) return 2;  // a terminal is always shared with whoever opened it
  return 0;
}

bool freeConsole() { return false; }

bool isConsole(int fd) { return ::isatty(fd) == 1; }

// Character devices such as /dev/null, and sockets, count as neither console nor redirected.
bool isRedirected(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode);
}

Status reopenOnConsole(int fd) {
  int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return failSys(errno, "open /dev/tty");
  // Here dup2 would do nothing and the close below would shut the stream again, so only
  // close-on-exec is cleared, letting children inherit it.
  if (tty == fd) {  // the stream was closed and the open took its number
    ::fcntl(fd, F_SETFD, 0);
    return {};
  }
  int rc = ::dup2(tty, fd);
  // Saved first, because close may overwrite errno.
  int err = errno;
  ::close(tty);
  if (rc < 0) return failSys(err, "dup2 /dev/tty");
  return {};
}

}  // namespace korvane::platform
