/*
 * Builds the System32 path from SystemRoot, read anew on each call, rejecting relative values and
 * trimming trailing slashes: "/win/" gives "/win/System32".
 */
#include "platform/system_dir.h"

#include <cstdlib>

namespace korvane::platform {

Result<std::string> systemDirectory() {
  const char* root = std::getenv("SystemRoot");
  if (root == nullptr || *root == '\0') return fail("SystemRoot is not set");
  std::string dir(root);
  if (dir.front() != '/') return fail("SystemRoot does not name an absolute path");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/System32";
}

}  // namespace korvane::platform
