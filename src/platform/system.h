// Host facts and the console: directories, OS name, registry, console
// attachment. The POSIX stand-in keeps the Windows meaning of each answer.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace korvane::platform {

// The user's home directory; an error when it cannot be determined.
Result<std::string> homeDir();
// The system's temporary directory.
std::string tempDir();
// Full path of the running executable; an error when unknown.
Result<std::string> executablePath();
// Operating-system name and version, e.g. "Debian GNU/Linux 12 (bookworm)".
std::string osName();
std::string hostName();

// The Windows version as RtlGetVersion reports it; zero when the call fails,
// and always zero on POSIX.
struct WindowsVersion {
  unsigned major = 0, minor = 0, build = 0;
};
WindowsVersion windowsVersion();

// Registry values (HKLM). Absent on POSIX: always a not-found error.
Result<std::string> readRegistryString(const std::string& key, const std::string& value);

// Console handling. On Windows this wraps AttachConsole, FreeConsole and
// GetConsoleProcessList; on POSIX a process always shares its parent's
// terminal, so attaching reports "already has one" and nothing is released.
enum class AttachOutcome { Attached, AlreadyHasConsole, ParentHasNone, Failed };
struct AttachResult {
  AttachOutcome outcome = AttachOutcome::AlreadyHasConsole;
  std::string error;  // for Failed
};
AttachResult attachParentConsole();
// Processes attached to this process's console (0 when it has none).
int consoleProcessCount();
bool freeConsole();
// Whether the stream (0, 1, 2) is a console (a terminal).
bool isConsole(int fd);
// Whether the stream is redirected to a file or a pipe.
bool isRedirected(int fd);
// Rebinds a standard stream to the console ("CONIN$"/"CONOUT$").
Status reopenOnConsole(int fd);

}  // namespace korvane::platform
