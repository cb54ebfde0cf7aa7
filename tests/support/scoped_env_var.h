// Sets or unsets an environment variable for a scope. The time-zone rules are
// reloaded on both ends, so TZ may be set this way too.
#pragma once

#include <optional>
#include <string>

namespace korvane::testing {

class ScopedEnvVar {
 public:
  // nullopt unsets the variable.
  ScopedEnvVar(std::string name, std::optional<std::string> value);
  ~ScopedEnvVar();
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  void set(const std::optional<std::string>& value) const;
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace korvane::testing
