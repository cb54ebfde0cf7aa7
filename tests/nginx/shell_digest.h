// SHA-256 computed outside the code under test: sh's printf with the given
// format (which may hold \0 escapes) piped into sha256sum.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace korvane::nginx::testing {

inline std::string shellDigest(const std::string& format, const std::vector<std::string>& args) {
  platform::RunOptions run;
  run.argv = {"/bin/sh", "-c", "printf \"$0\" \"$@\" | sha256sum", format};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  auto r = platform::runProcess(run);
  EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->output : r.error().text());
  return r && r->output.size() >= 64 ? r->output.substr(0, 64) : std::string();
}

}  // namespace korvane::nginx::testing
