// A process runner for tests: records every run and answers with a chosen
// function instead of starting a program. Installed while it lives.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/process.h"

namespace korvane::testing {

class FakeRunner : public platform::ProcessRunner {
 public:
  using Answer = std::function<Result<platform::RunResult>(const platform::RunOptions&)>;

  // Without an answer every program exits 0 with no output.
  explicit FakeRunner(Answer answer = {}) : answer_(std::move(answer)), scope_(*this) {}

  Result<platform::RunResult> run(const platform::RunOptions& opts) override {
    {
      std::lock_guard lock(mu_);
      runs_.push_back(opts);
    }
    if (answer_) return answer_(opts);
    platform::RunResult r;
    r.exitCode = 0;
    return r;
  }

  std::vector<platform::RunOptions> runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<platform::RunOptions> runs_;
  platform::ScopedProcessRunner scope_;
};

}  // namespace korvane::testing
