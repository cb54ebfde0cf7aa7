// A base folder for test files that the nginx binary trust check must accept:
// every ancestor owned by root and writable by nobody else. Beside the test
// program when the checkout allows it (a checkout under /tmp does not), else
// under /run.
#pragma once

#include <string>

namespace korvane::testing {

// Empty when no such folder can be had (not root, or /run unusable).
std::string trustedBaseDir();

}  // namespace korvane::testing
