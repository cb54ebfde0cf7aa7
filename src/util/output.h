// The process-wide standard-output writer and console colours. Everything the
// agent prints for the operator goes through stdoutWriter(), so the GUI's
// capture, "log_file" and the cron log can take it over.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {
class WritableFile;
}

namespace korvane::util {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view text) = 0;
};

// A writer over a file descriptor (1 and 2 by default).
std::shared_ptr<Writer> fdWriter(int fd);
// A writer that appends to an open file and keeps it open; write failures
// are ignored, as they are on a console.
std::shared_ptr<Writer> fileWriter(std::unique_ptr<platform::WritableFile> file);

std::shared_ptr<Writer> stdoutWriter();
std::shared_ptr<Writer> stderrWriter();
// Swaps a stream's writer; returns the previous one.
std::shared_ptr<Writer> setStdoutWriter(std::shared_ptr<Writer> w);
std::shared_ptr<Writer> setStderrWriter(std::shared_ptr<Writer> w);

class [[nodiscard]] ScopedStdout {
 public:
  explicit ScopedStdout(std::shared_ptr<Writer> w) : saved_(setStdoutWriter(std::move(w))) {}
  ~ScopedStdout() { setStdoutWriter(std::move(saved_)); }
  ScopedStdout(const ScopedStdout&) = delete;
  ScopedStdout& operator=(const ScopedStdout&) = delete;

 private:
  std::shared_ptr<Writer> saved_;
};

// A writer that keeps what it is given (tests, the GUI's capture).
class StringWriter : public Writer {
 public:
  void write(std::string_view text) override;
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

void printOut(std::string_view text);
void printErr(std::string_view text);
template <class... A>
void printf(fmt::format_string<A...> f, A&&... a) {
  printOut(fmt::format(f, std::forward<A>(a)...));
}

enum class Color { Red, Green, Yellow, Cyan };

// One line in colour (a line break is added) on standard output / error.
void printColorLine(Color c, std::string_view line);
void printColorLineErr(Color c, std::string_view line);
bool colorEnabled();
void setColorEnabled(bool on);
// Decides again whether colour is off, on the current stream handles:
// "NO_COLOR" present (even empty), "TERM" is "dumb", or stdout no console.
void refreshColorOutput();

// What the colour decision looks at.
struct ColorInputs {
  std::optional<std::string> noColor;  // absent: variable unset
  std::optional<std::string> term;
  bool stdoutConsole = false;
};
ColorInputs readColorInputs();
// The rule from process start: a non-empty "NO_COLOR" turns colour off.
bool colorAtStart(const ColorInputs& in);
// The rule of refreshColorOutput: "NO_COLOR" turns it off even when empty.
bool colorOnRefresh(const ColorInputs& in);

}  // namespace korvane::util
