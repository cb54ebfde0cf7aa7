// The agent's process-wide logger for its bracketed-topic lines. It writes to
// standard error until "log_file" or SaveLog points it elsewhere.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "util/output.h"

namespace korvane::util {

class Logger {
 public:
  enum Flags : unsigned {
    kDate = 1,          // 2026/12/17
    kTime = 2,          // 06:01:02
    kMicroseconds = 4,  // 06:01:02.123456
    kSourceLine = 8,    // path/file.cpp:42:
  };
  void setWriter(std::shared_ptr<Writer> w);  // null: standard error
  void setFlags(unsigned flags);
  void setPrefix(std::string prefix);
  void print(std::string_view message, std::source_location loc = std::source_location::current());

 private:
  std::string header(std::source_location loc) const;

  std::mutex mu_;
  std::shared_ptr<Writer> writer_;  // null: the current standard-error writer
  unsigned flags_ = kDate | kTime;
  std::string prefix_;
};

Logger& logger();

// logLine("[heartbeat] sent, next in {}s", n)
template <class... A>
struct logLine {
  logLine(fmt::format_string<A...> f, A&&... a,
          std::source_location loc = std::source_location::current()) {
    logger().print(fmt::format(f, std::forward<A>(a)...), loc);
  }
};
template <class... A>
logLine(fmt::format_string<A...>, A&&...) -> logLine<A...>;

}  // namespace korvane::util
