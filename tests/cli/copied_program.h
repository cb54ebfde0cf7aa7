// The program copied into <root>/bin, run in <root>/work with a home and a
// temporary folder of its own and a plain PATH, so nothing of the account
// running the tests reaches it.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace korvane::testing {

inline platform::RunResult runCopiedProgram(const std::string& root,
                                            const std::vector<std::string>& args,
                                            std::string input = "") {
  platform::RunOptions o;
  o.argv = {root + "/bin/korvane"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.workingDir = root + "/work";
  o.mergeStderr = false;
  o.timeout = std::chrono::seconds(60);
  o.input = std::move(input);
  o.environment = {"HOME=" + root + "/home", "TMPDIR=" + root + "/tmp", "NO_COLOR=1",
                   "PATH=/usr/bin:/bin"};
  auto r = platform::runProcess(o);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r.value_or(platform::RunResult{});
}

}  // namespace korvane::testing
