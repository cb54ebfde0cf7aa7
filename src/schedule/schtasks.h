// The daily scheduled task "Korvane Update", which runs "<program> update" in
// the directory that holds "config/". Kept by the Windows Task Scheduler:
// every call asks "schtasks" (from the system directory) again.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace korvane::schedule {

inline constexpr const char* kTaskName = "Korvane Update";
inline constexpr const char* kTaskEnabled = "已启用";
inline constexpr const char* kTaskDisabled = "未启用";

// HH:MM on the 24-hour clock, both fields exactly two digits.
bool validStartTime(std::string_view time);

// What the task runs and where.
struct TaskAction {
  std::string program;     // full path of the executable
  std::string workingDir;  // the directory that holds "config/"
};

// The task definition handed to "schtasks /create /xml": daily at time, with
// the highest privileges of the creating account.
std::string taskDefinitionXml(const TaskAction& action, std::string_view time);
// UTF-16LE with a byte-order mark, the encoding "schtasks" reads task files in.
std::string utf16leWithBom(std::string_view utf8);

// "<system directory>/schtasks".
Result<std::string> schtasksPath();

Status CreateOrReplaceTask(const std::string& time);
Status DeleteTask();
// kTaskEnabled when the task exists, else kTaskDisabled (also on any failure).
std::string QueryTaskStatus();

}  // namespace korvane::schedule
