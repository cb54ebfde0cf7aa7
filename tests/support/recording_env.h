// A FaultEnv that records every access list handed to setFileDacl and
// applies it only while `apply` is set.
#pragma once

#include <string>
#include <vector>

#include "platform/security.h"
#include "support/fault_env.h"

namespace korvane::testing {

class RecordingEnv : public FaultEnv {
 public:
  struct DaclCall {
    std::string path;
    platform::Dacl dacl;
    bool isProtected;
  };
  std::vector<DaclCall> daclCalls;
  bool apply = true;

  Status setFileDacl(const std::string& path, const platform::Dacl& dacl,
                     bool isProtected) override {
    daclCalls.push_back({path, dacl, isProtected});
    return apply ? FaultEnv::setFileDacl(path, dacl, isProtected) : Status{};
  }
};

}  // namespace korvane::testing
