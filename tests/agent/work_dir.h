// Shared by the agent tests: the state paths are relative to the working
// directory, so each test runs inside a temporary directory of its own, and
// the "[topic]" log lines are kept for inspection.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/file_helpers.h"
#include "support/temp_dir.h"
#include "util/output.h"

namespace korvane::agent::testing {

class InTempDir {
 public:
  InTempDir() : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
  }
  ~InTempDir() { std::filesystem::current_path(saved_); }
  InTempDir(const InTempDir&) = delete;
  InTempDir& operator=(const InTempDir&) = delete;

 private:
  korvane::testing::TempDir dir_;
  std::filesystem::path saved_;
};

class CapturedLog {
 public:
  CapturedLog() : saved_(util::setStderrWriter(log_)) {}
  ~CapturedLog() { util::setStderrWriter(saved_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::string text() const { return log_->text(); }

 private:
  std::shared_ptr<util::StringWriter> log_ = std::make_shared<util::StringWriter>();
  std::shared_ptr<util::Writer> saved_;
};

using korvane::testing::readAll;
// The agent tests' name for it.
inline std::string readText(const std::string& path) { return readAll(path); }

// Writes a file, creating its directories.
inline void writeText(const std::string& path, const std::string& text) {
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace korvane::agent::testing
