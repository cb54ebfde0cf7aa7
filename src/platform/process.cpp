/*
 * Answers questions about processes by reading small text files and links under /proc and turning
 * them into names, SIDs, states and times; it also parses the "#!" line of a script. Callers reach
 * the active ProcessApi through processes(), which follows one atomic pointer that
 * ScopedProcessApi swaps and puts back. A process can end between any two reads, so each answer
 * describes a moment that may already have passed.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <time.h>

#include "platform/env.h"
#include "platform/security.h"

namespace korvane::platform {
namespace {

std::string procPath(int pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Reads until end of file because /proc files do not report a usable size. Past 1 MiB the loop
// stops and returns what it has without an error, so a result may be cut and may exceed the limit
// by less than one buffer.
Result<std::string> readSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failSys(errno, "open " + path);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return failSys(err, "read " + path);
    }
    if (n == 0 || out.size() > (1 << 20)) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> readLink(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return failSys(errno, "readlink " + path);
  // readlink writes no terminator; its return value is the only length.
  buf.resize(static_cast<size_t>(n));
  // The kernel marks an image that was replaced or removed since the start.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

// Accepts a name only when all of it is a positive number that fits an int: "1234" gives 1234,
// while "self", "12a" and "0" give nothing. This picks the process directories out of /proc.
std::optional<int> parsePid(std::string_view name) {
  int pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::vector<int> listPids() {
  std::vector<int> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (struct dirent* ent = ::readdir(dir))
    if (auto pid = parsePid(ent->d_name)) pids.push_back(*pid);
  ::closedir(dir);
  // readdir promises no order, so sorting makes the list ascend by pid.
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Gives nothing when both the link and the command name are unreadable, as when the process has
// just ended. The fallback name can be shorter than the file name, because the kernel keeps only
// 15 bytes of it.
std::optional<std::string> exeNameOf(int pid) {
  if (auto link = readLink(procPath(pid, "exe"))) return baseName(*link);
  // Another user's process hides its image but not its command name.
  auto comm = readSmall(procPath(pid, "comm"));
  if (!comm) return std::nullopt;
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return *comm;
}

bool isZombie(int pid) {
  auto stat = readSmall(procPath(pid, "stat"));
  if (!stat) return false;
  // The command name sits in parentheses and may itself contain blanks or ')', so only the last
  // ')' marks its end. In "7 (a) b) Z 1" the state letter is two places after it.
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

// Field 22 of /proc/<pid>/stat: clock ticks from boot to the start.
Result<std::chrono::system_clock::time_point> procStartTime(int pid) {
  const std::string path = procPath(pid, "stat");
  auto stat = readSmall(path);
  if (!stat) return std::unexpected(stat.error());
  size_t at = stat->rfind(')');
  if (at == std::string::npos) return fail("no command name in " + path);
  // Fields after the name start with the state, field 3.
  const char* p = stat->data() + at + 1;
  const char* end = stat->data() + stat->size();
  // Each pass skips one field, and the last stops at the first digit of field 22. If the text ends
  // early, p reaches end and the number parse below fails.
  for (int field = 3; field <= 22; ++field) {
    while (p < end && *p == ' ') ++p;
    if (field == 22) break;
    while (p < end && *p != ' ') ++p;
  }
  uint64_t ticks = 0;
  auto [stop, ec] = std::from_chars(p, end, ticks);
  if (ec != std::errc() || stop == p) return fail("bad start time in " + path);
  const long hz = ::sysconf(_SC_CLK_TCK);
  struct timespec real {}, boot {};
  if (hz <= 0 || ::clock_gettime(CLOCK_REALTIME, &real) != 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
    return failSys(errno, "boot time");
  using std::chrono::nanoseconds;
  const auto sinceBoot = nanoseconds(static_cast<int64_t>(ticks) * 1'000'000'000 / hz);
  // Wall time minus time since boot gives the moment of boot. With 1000 s and 400 s the boot was
  // at 600 s; 250 ticks at 100 per second add 2.5 s, giving 602.5 s. The clocks are read anew on
  // each call, so two answers for one process can differ slightly.
  const auto bootedAt = nanoseconds(static_cast<int64_t>(real.tv_sec - boot.tv_sec) * 1'000'000'000 +
                                    (real.tv_nsec - boot.tv_nsec));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(bootedAt + sinceBoot));
}

class ProcApi final : public ProcessApi {
 public:
  Result<std::vector<ProcessEntry>> snapshot() override {
    // listPids returns an empty list when /proc cannot be opened; this check turns a missing /proc
    // into an error instead.
    if (::access("/proc/self", F_OK) != 0) return failSys(errno, "open /proc");
    std::vector<ProcessEntry> out;
    for (int pid : listPids()) {
      // A process that ended after the listing has no name left and is dropped.
      if (auto name = exeNameOf(pid)) out.push_back({pid, std::move(*name)});
    }
    return out;
  }

  Result<std::string> imagePath(int pid) override {
    if (pid <= 0) return failSys(ESRCH, "process " + std::to_string(pid));
    return readLink(procPath(pid, "exe"));
  }

  Result<std::string> ownerSid(int pid) override {
    if (pid <= 0) return failSys(ESRCH, "process " + std::to_string(pid));
    std::string path = procPath(pid, "status");
    auto status = readSmall(path);
    if (!status) return std::unexpected(status.error());
    // The newline ties the match to the start of a line. The first number after it is the real
    // user id, so "Uid: 1000 1001" yields the SID for 1000, not for the effective id.
    size_t at = status->find("\nUid:");
    if (at == std::string::npos) return fail("no Uid line in " + path);
    const char* p = status->data() + at + 5;
    const char* end = status->data() + status->size();
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    uint32_t uid = 0;
    auto [stop, ec] = std::from_chars(p, end, uid);
    if (ec != std::errc() || stop == p) return fail("bad Uid line in " + path);
    return sidForUid(uid);
  }

  ProcessState state(int pid) override {
    // kill treats zero and negative numbers as process groups or as every process, so they must
    // not reach it.
    if (pid <= 0) return ProcessState::Ended;
    // Signal 0 delivers nothing and only reports whether the process exists and may be signalled.
    int rc = ::kill(pid, 0);
    // Kept before isZombie runs, because its file calls can change errno.
    int err = errno;
    // A zombie has ended, whoever owns it.
    if ((rc == 0 || err == EPERM) && isZombie(pid)) return ProcessState::Ended;
    if (rc == 0) return ProcessState::Running;
    return err == EPERM ? ProcessState::AccessDenied : ProcessState::Ended;
  }

  int currentPid() override { return static_cast<int>(::getpid()); }

  Result<std::chrono::system_clock::time_point> startTime(int pid) override {
    if (pid <= 0) return failSys(ESRCH, "process " + std::to_string(pid));
    return procStartTime(pid);
  }
};

// The function-local static is built on first use, so this works even when called during static
// initialisation of another source file.
std::atomic<ProcessApi*>& current() {
  static std::atomic<ProcessApi*> p{&defaultProcesses()};
  return p;
}

}  // namespace

Result<std::chrono::system_clock::time_point> ProcessApi::startTime(int pid) {
  return fail("start time of process " + std::to_string(pid) + " unknown");
}

ProcessApi& defaultProcesses() {
  static ProcApi api;
  return api;
}

ProcessApi& processes() { return *current().load(); }

// Only the address is kept, so p must outlive the scope. Nested scopes must end in reverse order,
// or a destructor puts back a pointer that is no longer the right one.
ScopedProcessApi::ScopedProcessApi(ProcessApi& p) : saved_(current().exchange(&p)) {}
ScopedProcessApi::~ScopedProcessApi() { current().store(saved_); }

std::string executableFileName(const std::string& program) { return program; }

Result<std::optional<ScriptLine>> scriptInterpreter(const Fd& file) {
  // The kernel reads no more of the line than this.
  char head[256];
  ssize_t n;
  // pread leaves the descriptor's own offset alone, so later users of the file still start where
  // they would have.
  while ((n = ::pread(file.get(), head, sizeof head, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) return failSys(errno, "read the program's first line");
  std::string_view line(head, static_cast<size_t>(n));
  // An empty optional is a success meaning "not a script"; an empty file ends here too.
  if (!line.starts_with("#!")) return std::optional<ScriptLine>();
  line.remove_prefix(2);
  line = line.substr(0, line.find('\n'));
  size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return fail("the program's \"#!\" line names no interpreter");
  line.remove_prefix(begin);
  // Without a blank the interpreter takes the whole line and the argument stays empty. "#!
  // /usr/bin/env -S x" gives "/usr/bin/env" and "-S x": the argument is not split further.
  size_t blank = std::min(line.find_first_of(" \t"), line.size());
  std::string_view rest = line.substr(blank);
  size_t from = rest.find_first_not_of(" \t");
  rest = from == std::string_view::npos ? std::string_view() : rest.substr(from);
  // For an empty rest the search returns npos, and adding 1 wraps to 0, which keeps it empty.
  rest = rest.substr(0, rest.find_last_not_of(" \t\r") + 1);
  return std::optional<ScriptLine>(ScriptLine{std::string(line.substr(0, blank)), std::string(rest)});
}

}  // namespace korvane::platform
