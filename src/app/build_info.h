#pragma once

namespace korvane::app {

// Fixed when the program is built.
extern const char* const kVersion;
extern const char* const kBuildTime;

}  // namespace korvane::app
