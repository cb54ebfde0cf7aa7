/*
 * Collects the output of an operation line by line and appends lines to the log file.
 * RunWithCapture puts a PipeWriter in place of the output writer and runs the operation on the
 * caller's thread, while readLines drains the pipe, splits the bytes and calls onLine on a second
 * thread. Both must run at the same time: a pipe holds a limited amount, and a full one would
 * block the operation.
 */
#include "gui/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "db/data_dir.h"
#include "gui/colour_codes.h"
#include "gui/line_splitter.h"
#include "platform/env.h"
#include "platform/fd.h"
#include "platform/system.h"
#include "util/output.h"

namespace korvane::gui {
namespace {

std::mutex& captureLock() {
  static std::mutex mu;
  return mu;
}

std::mutex& operationLogLock() {
  static std::mutex mu;
  return mu;
}

// The pipe's write end; closed when the last printer lets go of it, so the
// reader sees the end only after every write has landed.
class PipeWriter : public util::Writer {
 public:
  explicit PipeWriter(int fd) : fd_(fd) {}
  void write(std::string_view text) override {
    std::lock_guard lock(mu_);
    while (!text.empty()) {
      // A pipe may take only part of the text: the loop sends the rest, retries after a signal and
      // drops the remainder on another error.
      ssize_t n = ::write(fd_.get(), text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::mutex mu_;
  platform::Fd fd_;
};

void readLines(platform::Fd readEnd, const LineCallback& onLine) {
  LineSplitter splitter([&](std::string line) { onLine(stripColourCodes(line)); });
  std::string buf(8 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  splitter.finish();
}

}  // namespace

Status RunWithCapture(const LineCallback& onLine, const Operation& op) {
  // The lock is not recursive, so op must not start a capture itself.
  std::lock_guard lock(captureLock());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failSys(errno, "create pipe");
  platform::Fd readEnd(fds[0]);
  std::thread reader;
  Status result;
  std::exception_ptr fault;
  {
    util::ScopedStdout redirect(std::make_shared<PipeWriter>(fds[1]));
    // onLine is passed by reference, which holds because the join comes before the return.
    reader = std::thread(readLines, std::move(readEnd), std::cref(onLine));
    try {
      result = op();
    } catch (...) {
      // Kept until after the join, as leaving with a joinable thread would end the process.
      fault = std::current_exception();
    }
  }
  // The previous writer is back and ours is released: the reader drains
  // what is left and ends.
  reader.join();
  if (fault) std::rethrow_exception(fault);
  return result;
}

std::string agentLogPath() {
  auto home = platform::homeDir();
  if (!home) return "";
  return *home + "/" + db::kDataDirName + "/logs/agent.log";
}

void AppendLog(std::string_view line) {
  std::string path = agentLogPath();
  if (path.empty()) return;
  auto& env = platform::env();
  if (!env.createDirs(path.substr(0, path.rfind('/')), 0755)) return;
  std::lock_guard lock(operationLogLock());
  auto file = env.openAppend(path, 0644, true);
  if (!file) return;
  std::string text(line);
  text += '\n';
  (void)(*file)->append(text);
  (void)(*file)->close();
}

}  // namespace korvane::gui
