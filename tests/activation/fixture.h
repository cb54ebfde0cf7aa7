// Shared by the client tests: a running double that knows one key, and the
// proxy variables cleared so the machine's own settings play no part.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/mirvo/mirvo_double.h"
#include "support/scoped_env_var.h"

namespace korvane::activation::test {

inline constexpr char kKeyId[] = "key-1";
inline constexpr char kSecret[] = "s3cret=é";

using korvane::testing::ScopedEnvVar;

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
