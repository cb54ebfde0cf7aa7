// A process table for tests: entries with optional image path and owner,
// and chosen states.
#pragma once

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace korvane::platform {

struct FakeProcess {
  int pid = 0;
  std::string exeName;
  std::optional<std::string> image;  // absent: not open to us
  std::optional<std::string> owner;  // absent: not open to us
};

// Tests fill the public members directly, and each call reads them afresh, so a change is seen by
// the next call.
class FakeProcesses : public ProcessApi {
 public:
  std::vector<FakeProcess> table;
  // Kept apart from the table: a pid listed there still counts as ended unless it has an entry
  // here.
  std::map<int, ProcessState> states;
  bool snapshotFails = false;

  // Hands out only pid and name. Image and owner must be asked for by pid, where each can fail on
  // its own.
  Result<std::vector<ProcessEntry>> snapshot() override {
    if (snapshotFails) return failSys(EACCES, "snapshot");
    std::vector<ProcessEntry> out;
    for (const auto& p : table) out.push_back({p.pid, p.exeName});
    return out;
  }
  Result<std::string> imagePath(int pid) override {
    const auto* p = find(pid);
    // An unknown pid and an absent image give the same error, so callers cannot tell them apart.
    if (!p || !p->image) return failSys(EACCES, "image");
    return *p->image;
  }
  Result<std::string> ownerSid(int pid) override {
    const auto* p = find(pid);
    if (!p || !p->owner) return failSys(EACCES, "owner");
    return *p->owner;
  }
  ProcessState state(int pid) override {
    auto it = states.find(pid);
    return it == states.end() ? ProcessState::Ended : it->second;
  }
  int currentPid() override { return 1; }

 private:
  // With duplicate pids the first entry wins. The pointer leads into the table and is good only
  // until the table changes.
  const FakeProcess* find(int pid) const {
    for (const auto& p : table)
      if (p.pid == pid) return &p;
    return nullptr;
  }
};

}  // namespace korvane::platform
