#include "util/console.h"

#include <array>

#include "platform/env.h"
#include "platform/system.h"
#include "util/diag_log.h"
#include "util/output.h"

namespace korvane::util {
namespace {

constexpr std::array<const char*, 3> kStreamNames = {"stdin", "stdout", "stderr"};

}  // namespace

ConsoleCalls& consoleCalls() {
  static ConsoleCalls calls;
  return calls;
}

AttachResult AttachParentConsole() {
  std::array<bool, 3> redirected{};
  for (int fd = 0; fd < 3; ++fd) redirected[fd] = consoleCalls().isRedirected(fd);

  AttachResult result;
  auto attach = consoleCalls().attach();
  switch (attach.outcome) {
    case platform::AttachOutcome::AlreadyHasConsole:
    case platform::AttachOutcome::ParentHasNone:
      return result;
    case platform::AttachOutcome::Failed:
      result.error = Error(attach.error);
      return result;
    case platform::AttachOutcome::Attached:
      break;
  }
  result.attached = true;
  // Files and pipes the caller gave us stay where they are.
  for (int fd = 0; fd < 3; ++fd) {
    if (redirected[fd]) continue;
    if (auto st = consoleCalls().reopen(fd); !st) {
      DiagLog("[console] reopen {} on console failed: {}", kStreamNames[fd], st.error().text());
      continue;
    }
    result.rebound.emplace_back(kStreamNames[fd]);
  }
  return result;
}

bool ReleaseOwnConsole() {
  // A console shared with the shell that started us is never given up.
  if (consoleCalls().processCount() != 1) return false;
  return consoleCalls().free();
}

void ExistDir(const std::string& path) {
  auto& env = platform::env();
  // Reading the entries would cost as much as the directory is large.
  if (auto info = env.stat(path); info && info->type == platform::FileType::Directory) return;
  if (auto st = env.createDirs(path, 0755); !st) printOut(st.error().text() + "\n");
}

}  // namespace korvane::util
