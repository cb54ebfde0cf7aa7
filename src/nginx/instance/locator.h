// Finding the host's nginx installations: candidate executables from the
// search path, the running processes and fixed locations, each checked for
// trust before it is asked for its version with -V.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nginx/instance/settings.h"
#include "platform/error.h"
#include "platform/hook.h"
#include "platform/process.h"

namespace korvane::nginx {

inline constexpr const char* kDefaultVerifyAddress = "127.0.0.1:443";
inline constexpr std::chrono::seconds kVersionRunLimit{10};
inline constexpr size_t kVersionOutputCap = 65536;

// One located installation. A non-empty Err means it is reported but never
// scanned: an untrusted one carries only Binary and Err, one whose -V run
// failed Binary, Config, Prefix and Err.
struct NginxInstall {
  std::string Binary;   // absolute, links resolved
  std::string Config;   // main configuration file
  std::string Prefix;   // the directory nginx resolves relative paths from
  std::string Version;  // dotted number from -V; empty when none was printed
  std::string Err;

  // The instance as the agent drives it, verified on 127.0.0.1:443.
  NginxSettings settingsFor() const;
};

// One record per distinct candidate, in candidate order; empty when there
// is no nginx.
std::vector<NginxInstall> LocateNginx();
extern platform::Hook<std::vector<NginxInstall>()> locateNginxFunc;

// Absolute, resolved, distinct regular files: the search path's nginx, the
// images of running nginx processes, the well-known location, then what
// DetectNginxExecutable finds.
std::vector<std::string> nginxCandidateBinaries();
std::vector<NginxInstall> inspectNginxBinary(const std::string& path);

// The first trusted executable at the fixed locations; "" when none.
std::string DetectNginxExecutable();

// Where nginx is looked for on this platform beside the search path and the
// running processes (the Windows agent looks in C:\nginx, the drive roots,
// panel and Program Files directories).
struct NginxLocations {
  std::string wellKnown;              // a candidate of its own
  std::vector<std::string> patterns;  // DetectNginxExecutable's search, in order
};
NginxLocations defaultNginxLocations();
extern platform::Hook<NginxLocations()> nginxLocationsFunc;

// Output of "nginx -V" (standard output and error together, at most 64 KiB)
// and why the run failed, if it did.
struct NginxVersionOutput {
  std::string output;
  std::optional<Error> error;
};
// With program (the binary at path, opened and checked), that file runs.
NginxVersionOutput nginxVersionOutput(const std::string& path, platform::ProgramFile program = {});
extern platform::Hook<NginxVersionOutput(const std::string& path, platform::ProgramFile program)>
    nginxVersionOutputFunc;

// Version, Prefix and Config from -V output. On this platform nginx resolves
// its paths from the prefix and configuration path it was built with, so
// those come from "--prefix=" and "--conf-path=" (nginx's own defaults when
// absent).
NginxInstall parseNginxV(std::string_view output, const std::string& path);

// Whether a dotted version is at least major.minor.patch; false for an empty
// text or a part that is not a number where it matters.
bool nginxVersionAtLeast(std::string_view version, int major, int minor, int patch);

}  // namespace korvane::nginx
