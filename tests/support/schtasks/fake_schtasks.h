// A system directory of the test's own ("SystemRoot" points at it while this
// lives) holding the stand-in "schtasks" program, and what it recorded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env_var.h"
#include "support/temp_dir.h"

namespace korvane::testing {

class FakeSchtasks {
 public:
  FakeSchtasks();
  const std::string& systemDir() const { return systemDir_; }
  // Every call's arguments, oldest first.
  std::vector<std::vector<std::string>> calls() const;
  // The stored definition of a task, absent when there is none.
  std::optional<std::string> taskXml(const std::string& name) const;
  // Answers in German from now on.
  void speakGerman() const;
  // Every later call fails and prints text.
  void failWith(const std::string& text) const;

 private:
  TempDir root_;
  std::string systemDir_;
  ScopedEnvVar systemRoot_;
};

// The text of the first <tag> element in xml, absent when there is none.
std::optional<std::string> xmlElement(const std::string& xml, const std::string& tag);

}  // namespace korvane::testing
