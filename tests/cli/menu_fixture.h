// The menu in process: scripted answers, captured output, a set-up host.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "cli/menu/input.h"
#include "cli/menu/menu.h"
#include "config/store.h"

namespace korvane::cli::testing {

// Answers as typed, line ends included; the end of input after the last.
// A line over the reader's bound is dropped as the real reader drops it.
class ScriptedLines : public LineReader {
 public:
  explicit ScriptedLines(std::vector<std::string> lines) : lines_(lines.begin(), lines.end()) {}
  util::LineRead readRawLine(std::string& line) override {
    if (lines_.empty()) return util::LineRead::End;
    line = std::move(lines_.front());
    lines_.pop_front();
    if (line.size() > util::kAnswerMax) {
      line.clear();
      return util::LineRead::TooLong;
    }
    return util::LineRead::Line;
  }
  size_t left() const { return lines_.size(); }

 private:
  std::deque<std::string> lines_;
};

struct MenuRun {
  Status status;
  std::string out;
};

class MenuTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    ASSERT_TRUE(config::SetConfig("", "is_init", "1"));
  }

  // Each answer gets a line end.
  MenuRun runMenu(const std::vector<std::string>& answers) {
    std::vector<std::string> lines;
    for (const auto& a : answers) lines.push_back(a + "\n");
    return runMenuRaw(lines);
  }
  MenuRun runMenuRaw(const std::vector<std::string>& lines) {
    ScriptedLines reader(lines);
    MenuInput in(reader);
    auto out = std::make_shared<util::StringWriter>();
    util::ScopedStdout scoped(out);
    Status s = RunInteractiveMenu(in, {"1.2.3", "2026-12-01T00:00:00Z"});
    return {s, out->text()};
  }
};

}  // namespace korvane::cli::testing
