// Shared by the client tests: a running double that knows one key, and the
// proxy variables cleared so the machine's own settings play no part.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/mirvo/mirvo_double.h"

namespace korvane::activation::test {

inline constexpr char kKeyId[] = "key-1";
inline constexpr char kSecret[] = "s3cret=é";

class ScopedEnvVar {
 public:
  ScopedEnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) saved_ = old;
    set(value);
  }
  ~ScopedEnvVar() { set(saved_); }
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v)
      ::setenv(name_.c_str(), v->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> saved_;
};

class NoProxyEnvironment {
 public:
  NoProxyEnvironment() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy"})
      vars_.push_back(std::make_unique<ScopedEnvVar>(name, std::nullopt));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnvVar>> vars_;
};

class MirvoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::MirvoDouble::start();
    ASSERT_TRUE(started.has_value()) << started.error().text();
    mirvo_ = std::move(*started);
    mirvo_->addKey(kKeyId, kSecret);
  }

  std::string url() const { return mirvo_->url(); }

  NoProxyEnvironment noProxy_;
  std::unique_ptr<testing::MirvoDouble> mirvo_;
};

}  // namespace korvane::activation::test
