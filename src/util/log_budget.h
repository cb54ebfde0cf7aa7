// Per-item log lines of one kind, at most a few: a reply that lists
// thousands of items gets those few and one summary line, not a line each.
#pragma once

#include <cstddef>
#include <string>

namespace korvane::util {

inline constexpr size_t kItemLinesShown = 5;

class LogBudget {
 public:
  // tag opens the summary line, e.g. "[challenge] invalid challenges".
  explicit LogBudget(std::string tag, size_t shown = kItemLinesShown);
  ~LogBudget();  // the summary, when lines were held back
  LogBudget(const LogBudget&) = delete;
  LogBudget& operator=(const LogBudget&) = delete;

  // Logs the line while within the budget, else only counts it.
  void line(const std::string& text);

 private:
  std::string tag_;
  size_t shown_;
  size_t seen_ = 0;
};

}  // namespace korvane::util
