// Each test runs in a directory of its own (the agent's paths are relative
// to the working directory), with the "[pfsense]" log lines kept.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/temp_dir.h"
#include "util/output.h"

namespace korvane::pfsense::testing {

class InTempDir {
 public:
  InTempDir() : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
    std::filesystem::create_directories("config");
  }
  ~InTempDir() { std::filesystem::current_path(saved_); }
  InTempDir(const InTempDir&) = delete;
  InTempDir& operator=(const InTempDir&) = delete;

  static void writeConf(const std::string& text) {
    std::ofstream("config/conf.ini", std::ios::binary) << text;
  }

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

}  // namespace korvane::pfsense::testing
