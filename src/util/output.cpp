/*
 * Routes printed text through replaceable writers for standard output and error, and decides
 * whether lines are coloured. The stream slots share one mutex, held just to copy or exchange a
 * pointer, while each writer has its own lock for the actual output. The colour decision is made
 * on first use and cached until it is set or refreshed explicitly.
 */
#include "util/output.h"

#include <fmt/color.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/env.h"
#include "platform/system.h"

namespace korvane::util {
namespace {

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void write(std::string_view text) override {
    std::lock_guard lock(mu_);
    // A write may take part of the text, so the loop goes on with the remainder; the lock is held
    // throughout to keep one text in one piece. An interrupted call is retried, and another error
    // drops what is left.
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report it
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::mutex mu_;
};

class FileWriter : public Writer {
 public:
  explicit FileWriter(std::unique_ptr<platform::WritableFile> f) : file_(std::move(f)) {}
  void write(std::string_view text) override {
    std::lock_guard lock(mu_);
    (void)file_->append(text);
  }

 private:
  std::unique_ptr<platform::WritableFile> file_;
  std::mutex mu_;
};

struct Streams {
  std::mutex mu;
  std::shared_ptr<Writer> out = fdWriter(1);
  std::shared_ptr<Writer> err = fdWriter(2);
};

// A function-local static: printing may happen during static initialisation.
Streams& streams() {
  static Streams s;
  return s;
}

// A null writer restores a plain one over fd. The old writer is handed back, not destroyed under
// the lock, so a caller can reinstate it later.
std::shared_ptr<Writer> swap(std::shared_ptr<Writer>& slot, std::shared_ptr<Writer> w, int fd) {
  if (!w) w = fdWriter(fd);
  std::lock_guard lock(streams().mu);
  return std::exchange(slot, std::move(w));
}

// -1: not decided yet, else 0 or 1.
std::atomic<int> colorState{-1};

// Keeps an unset variable apart from an empty one, which the two "NO_COLOR" rules treat
// differently.
std::optional<std::string> envVar(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string colored(Color c, std::string_view line) {
  fmt::terminal_color tc = fmt::terminal_color::red;
  switch (c) {
    case Color::Red:
      tc = fmt::terminal_color::red;
      break;
    case Color::Green:
      tc = fmt::terminal_color::green;
      break;
    case Color::Yellow:
      tc = fmt::terminal_color::yellow;
      break;
    case Color::Cyan:
      tc = fmt::terminal_color::cyan;
      break;
  }
  return fmt::format(fmt::fg(tc), "{}", line);
}

// A text that already ends its line keeps that line end as the only one.
std::string colorLine(Color c, std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  std::string out = colorEnabled() ? colored(c, line) : std::string(line);
  out += '\n';
  return out;
}

}  // namespace

std::shared_ptr<Writer> fdWriter(int fd) { return std::make_shared<FdWriter>(fd); }

std::shared_ptr<Writer> fileWriter(std::unique_ptr<platform::WritableFile> file) {
  return std::make_shared<FileWriter>(std::move(file));
}

// Returns a shared copy, so a writer that is swapped out during a write lives until that write
// ends.
std::shared_ptr<Writer> stdoutWriter() {
  std::lock_guard lock(streams().mu);
  return streams().out;
}

std::shared_ptr<Writer> stderrWriter() {
  std::lock_guard lock(streams().mu);
  return streams().err;
}

std::shared_ptr<Writer> setStdoutWriter(std::shared_ptr<Writer> w) {
  return swap(streams().out, std::move(w), 1);
}

std::shared_ptr<Writer> setStderrWriter(std::shared_ptr<Writer> w) {
  return swap(streams().err, std::move(w), 2);
}

void StringWriter::write(std::string_view text) {
  std::lock_guard lock(mu_);
  text_.append(text);
}

std::string StringWriter::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

void printOut(std::string_view text) { stdoutWriter()->write(text); }
void printErr(std::string_view text) { stderrWriter()->write(text); }

void printColorLine(Color c, std::string_view line) { printOut(colorLine(c, line)); }
void printColorLineErr(Color c, std::string_view line) { printErr(colorLine(c, line)); }

ColorInputs readColorInputs() {
  return ColorInputs{envVar("NO_COLOR"), envVar("TERM"), platform::isConsole(1)};
}

bool colorAtStart(const ColorInputs& in) {
  if (in.noColor && !in.noColor->empty()) return false;
  // An unset "TERM" compares unequal to "dumb" and so does not turn colour off.
  if (in.term == "dumb") return false;
  return in.stdoutConsole;
}

bool colorOnRefresh(const ColorInputs& in) {
  if (in.noColor) return false;
  if (in.term == "dumb") return false;
  return in.stdoutConsole;
}

bool colorEnabled() {
  int s = colorState.load();
  if (s < 0) {
    int decided = colorAtStart(readColorInputs()) ? 1 : 0;
    // Stores the decision only while the state is still undecided. If another thread called
    // setColorEnabled in the meantime, its value stays, and the reload below returns it.
    colorState.compare_exchange_strong(s, decided);
    s = colorState.load();
  }
  return s == 1;
}

void setColorEnabled(bool on) { colorState.store(on ? 1 : 0); }

// Overwrites an earlier setColorEnabled choice as well, since the new result is stored
// unconditionally.
void refreshColorOutput() { setColorEnabled(colorOnRefresh(readColorInputs())); }

}  // namespace korvane::util
