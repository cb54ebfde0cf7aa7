// A temporary "SystemRoot" whose powershell.exe is the fake that answers
// from a saved IIS model, with the OS gate open for the scope.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "iis/os_gate.h"
#include "support/iis/iis_model.h"
#include "support/scoped_env_var.h"
#include "support/temp_dir.h"

namespace korvane::iis::testing {

// Points the SystemRoot environment variable at a temporary directory whose powershell.exe is a
// link to the fake. The test and the fake talk through files there: the test saves a model and a
// behaviour before a run, then reads back the calls and the changed model. Nothing is cached here,
// so each read shows the files as they are at that moment.
class FakeSystemRoot {
 public:
  FakeSystemRoot() {
    std::filesystem::create_directories(programDir());
    std::filesystem::create_symlink(KORVANE_FAKE_POWERSHELL, programDir() + "/powershell.exe");
  }

  void setModel(const korvane::testing::IisModel& m) const {
    std::ofstream(root_.path() + "/iis-model.json") << m.toJson().dump(2);
  }
  korvane::testing::IisModel model() const {
    std::ifstream in(root_.path() + "/iis-model.json");
    return korvane::testing::IisModel::fromJson(nlohmann::ordered_json::parse(in));
  }
  void setBehaviour(const nlohmann::ordered_json& b) const {
    std::ofstream(root_.path() + "/behaviour.json") << b.dump();
  }
  // One object per run: "args", "script", "request".
  std::vector<nlohmann::ordered_json> calls() const {
    std::vector<nlohmann::ordered_json> out;
    // If no run was logged, the file can't be opened, getline fails at once and the result is
    // empty.
    std::ifstream in(root_.path() + "/calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::ordered_json::parse(line));
    return out;
  }
  const std::string& path() const { return root_.path(); }

 private:
  std::string programDir() const { return root_.path() + "/System32/WindowsPowerShell/v1.0"; }

  // Must stay first: systemRoot_ takes its path while being constructed and is undone before the
  // directory goes.
  korvane::testing::TempDir root_;
  korvane::testing::ScopedEnvVar systemRoot_{"SystemRoot", root_.path()};
  decltype(iisSupportedOSFunc.override({})) gate_ = iisSupportedOSFunc.override([] { return true; });
};

}  // namespace korvane::iis::testing
