// The three nginx command lines (dump, test, reload) and the runner that
// starts nginx directly, with a time limit and after the binary trust check.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nginx/instance/settings.h"
#include "platform/error.h"
#include "platform/hook.h"
#include "platform/process.h"
#include "tx/server.h"

namespace korvane::nginx {

// What a transaction drives its server through (tx/server.h): nginx passes
// runNginx and verifyNginxTLS.
using NginxRunner = tx::Runner;
using NginxVerifier = tx::Verifier;

inline constexpr std::chrono::seconds kNginxCommandLimit{15};
inline constexpr size_t kNginxMessageOutputCap = 4096;

// "-c" Config, then "-p" Prefix/ when there is one, then "-T" (dump), "-t"
// (test) or "-s" "reload" (anything else).
std::vector<std::string> nginxArgs(const NginxSettings& s, std::string_view action);

// The command for "dump", "test" or "reload", ended after limit, with Prefix
// as its working directory. The settings are validated and the binary must
// pass the trust check; the command names the checked file with its links
// resolved and runs it through the descriptor it was checked on, so a file
// swapped in after the check never runs.
Result<platform::RunOptions> nginxCommand(std::chrono::milliseconds limit, std::string_view action,
                                          const NginxSettings& s);

// Why a finished nginx run failed (time limit, signal, exit status);
// nothing when it succeeded.
std::optional<Error> nginxRunFailure(const platform::RunResult& r);

// Runs "test" or "reload" with a 15 s limit.
Status runNginx(const NginxSettings& s, const std::string& action);

extern platform::Hook<Status(const NginxSettings& s, const std::string& action)> runNginxFunc;

}  // namespace korvane::nginx
