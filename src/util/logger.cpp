/*
 * Builds each log line from prefix, optional time and source position, and hands it to the writer
 * in one call. One mutex covers the settings and the write, so a line sees consistent settings and
 * lines do not interleave.
 */
#include "util/logger.h"

#include "platform/clock.h"
#include "util/local_time.h"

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

// Takes no lock itself: it reads prefix_ and flags_, so the caller must hold mu_, as print does.
std::string Logger::header(std::source_location loc) const {
  std::string out = prefix_;
  if (flags_ & (kDate | kTime | kMicroseconds)) {
    const LocalTime lt = localTime(platform::now());
    const std::tm& tm = lt.tm;
    if (flags_ & kDate)
      out += fmt::format("{:04}/{:02}/{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    if (flags_ & (kTime | kMicroseconds)) {
      out += fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
      if (flags_ & kMicroseconds) out += fmt::format(".{:06}", lt.micros);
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
  // The fallback is looked up for each line, so a later swap of the standard-error writer takes
  // effect here too.
  auto w = writer_ ? writer_ : stderrWriter();
  w->write(line);
}

Logger& logger() {
  static Logger l;
  return l;
}

}  // namespace korvane::util
