/*
 * Turns an exception from a step into a log line and a diagnostic record, after which the caller
 * carries on as if the step had returned.
 */
#include "util/guarded.h"

#include <exception>

#include "util/diag_log.h"
#include "util/logger.h"

namespace korvane::util {
namespace {

void logFault(std::string_view tag, std::string_view what) {
  logLine("{} fault: {}", tag, what);
  DiagLogPanic(tag, what);
}

}  // namespace

void runGuarded(std::string_view tag, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logFault(tag, e.what());
  } catch (...) {
    logFault(tag, "unknown exception");
  }
}

}  // namespace korvane::util
