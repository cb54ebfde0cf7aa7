// Splits captured output into lines: LF ends a line, one CR before it is
// dropped, a last piece without LF is a line of its own. A line longer than
// the limit is handed on in pieces of at most the limit, cut between UTF-8
// characters, so output of any length keeps flowing.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::gui {

inline constexpr size_t kMaxCapturedLine = 1 << 20;

class LineSplitter {
 public:
  using Sink = std::function<void(std::string line)>;
  explicit LineSplitter(Sink sink, size_t limit = kMaxCapturedLine);
  void feed(std::string_view bytes);
  // End of the stream: a pending piece is the last line.
  void finish();

 private:
  void emit(std::string line);
  void spill();

  Sink sink_;
  size_t limit_;
  std::string pending_;
};

}  // namespace korvane::gui
