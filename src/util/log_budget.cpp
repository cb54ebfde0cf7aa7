/*
 * Prints lines up to a budget, counts the rest, and reports the held-back number on destruction: 8
 * lines against 5 report 3.
 */
#include "util/log_budget.h"

#include "util/logger.h"

namespace korvane::util {

LogBudget::LogBudget(std::string tag, size_t shown) : tag_(std::move(tag)), shown_(shown) {}

LogBudget::~LogBudget() {
  if (seen_ > shown_) logLine("{}: {} more not logged ({} in all)", tag_, seen_ - shown_, seen_);
}

void LogBudget::line(const std::string& text) {
  if (seen_++ < shown_) logger().print(text);
}

}  // namespace korvane::util
