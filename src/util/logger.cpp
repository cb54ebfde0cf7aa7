#include "util/logger.h"

#include <chrono>
#include <ctime>

#include "platform/clock.h"

namespace korvane::util {

void Logger::setWriter(std::shared_ptr<Writer> w) {
  std::lock_guard lock(mu_);
  writer_ = std::move(w);
}

void Logger::setFlags(unsigned flags) {
  std::lock_guard lock(mu_);
  flags_ = flags;
}

void Logger::setPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
}

std::string Logger::header(std::source_location loc) const {
  std::string out = prefix_;
  if (flags_ & (kDate | kTime | kMicroseconds)) {
    auto now = platform::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
    std::tm tm{};
    localtime_r(&secs, &tm);
    if (flags_ & kDate)
      out += fmt::format("{:04}/{:02}/{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    if (flags_ & (kTime | kMicroseconds)) {
      out += fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
      if (flags_ & kMicroseconds) {
        auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
            1000000;
        out += fmt::format(".{:06}", us < 0 ? us + 1000000 : us);
      }
      out += ' ';
    }
  }
  if (flags_ & kSourceLine) out += fmt::format("{}:{}: ", loc.file_name(), loc.line());
  return out;
}

void Logger::print(std::string_view message, std::source_location loc) {
  std::lock_guard lock(mu_);
  std::string line = header(loc);
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  auto w = writer_ ? writer_ : stderrWriter();
  w->write(line);
}

Logger& logger() {
  static Logger l;
  return l;
}

}  // namespace korvane::util
