// Runs one of the IIS scripts: a private run directory of its own holds the
// script, its JSON request and, when there is one, the secret in a file of
// its own; PowerShell runs it with a time limit; the run directory goes
// whatever the outcome. A failure's text carries the output, with the secret
// replaced, cut to 2048 bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/error.h"

namespace korvane::iis {

inline constexpr size_t kRunnerErrorOutputBytes = 2048;
// More output than any answer needs (the inventory answer is capped at
// 8 MiB); a run that prints more fails.
inline constexpr size_t kRunnerOutputCap = 16 << 20;
// A run lasts at most a minute, so an older run directory was left by an
// agent that ended during its run.
inline constexpr std::chrono::minutes kStaleRunAge{10};
// A request file larger than this holds no request of ours.
inline constexpr size_t kStaleRequestCap = 64 << 10;
inline constexpr const char* kRunDirPrefix = "request-";
// The secret's file in the run directory; the request's "passwordPath"
// names it, so that the request itself, which the script hands to a cmdlet,
// never holds the secret.
inline constexpr const char* kPasswordFile = "password.txt";

// "config/iis-runtime" relative to the working directory.
std::string iisRuntimeDir();

// "<SystemRoot>\System32\WindowsPowerShell\v1.0\powershell.exe"; an error
// when SystemRoot is unset or not an absolute path.
Result<std::string> powershellPath();

Result<std::string> runIISTemplate(std::string_view script, const std::string& fileName,
                                   const nlohmann::ordered_json& request,
                                   std::chrono::milliseconds limit, const std::string& secret);

// The last line of the output, trimmed, without a leading byte-order mark.
std::string lastLine(std::string_view output);
// Trimmed, without a leading byte-order mark.
std::string trimAnswer(std::string_view output);

// Removes the run directories older than kStaleRunAge that hold a password
// (its file, or a request naming one as earlier versions wrote it): left by
// an agent that ended during a certificate run, they would keep that
// password. Every other left-over run directory stays. Each run
// calls it; nothing else does.
void removeStaleRunDirs(platform::TimePoint now);

}  // namespace korvane::iis
