// A process table for tests: entries with optional image path and owner,
// and chosen states; and a real process that looks like nginx.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace korvane::testing {


struct FakeProcess {
  int pid = 0;
  std::string exeName;
  std::optional<std::string> image;  // absent: not open to us
  std::optional<std::string> owner;  // absent: not open to us
};

class FakeProcesses : public platform::ProcessApi {
 public:
  std::vector<FakeProcess> table;
  std::map<int, platform::ProcessState> states;
  std::map<int, std::chrono::system_clock::time_point> starts;  // absent: unknown
  bool snapshotFails = false;

  Result<std::vector<platform::ProcessEntry>> snapshot() override {
    if (snapshotFails) return failSys(EACCES, "snapshot");
    std::vector<platform::ProcessEntry> out;
    for (const auto& p : table) out.push_back({p.pid, p.exeName});
    return out;
  }
  Result<std::string> imagePath(int pid) override {
    const auto* p = find(pid);
    if (!p || !p->image) return failSys(EACCES, "image");
    return *p->image;
  }
  Result<std::string> ownerSid(int pid) override {
    const auto* p = find(pid);
    if (!p || !p->owner) return failSys(EACCES, "owner");
    return *p->owner;
  }
  platform::ProcessState state(int pid) override {
    auto it = states.find(pid);
    return it == states.end() ? platform::ProcessState::Ended : it->second;
  }
  int currentPid() override { return 1; }
  Result<std::chrono::system_clock::time_point> startTime(int pid) override {
    auto it = starts.find(pid);
    if (it == starts.end()) return failSys(EACCES, "start time");
    return it->second;
  }

 private:
  const FakeProcess* find(int pid) const {
    for (const auto& p : table)
      if (p.pid == pid) return &p;
    return nullptr;
  }
};

// Copies /bin/sleep to exe (named "nginx" or so) and starts it sleeping 30
// seconds; -1 when that fails. The caller kills and reaps it.
pid_t spawnFakeNginx(const std::string& exe);

}  // namespace korvane::testing
