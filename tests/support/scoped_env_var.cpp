/*
 * Remembers the variable's old value, or its absence, and puts it back on destruction through the
 * same set(), whose tzset() makes the C library reread TZ.
 */
#include "support/scoped_env_var.h"

#include <stdlib.h>

#include <ctime>

namespace korvane::testing {

ScopedEnvVar::ScopedEnvVar(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
  if (const char* old = ::getenv(name_.c_str())) saved_ = old;
  set(value);
}

ScopedEnvVar::~ScopedEnvVar() { set(saved_); }

void ScopedEnvVar::set(const std::optional<std::string>& value) const {
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
  ::tzset();
}

}  // namespace korvane::testing
