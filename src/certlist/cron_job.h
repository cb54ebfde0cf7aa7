// The cron-style job: an in-process schedule that renews every day at 04:00
// local time, writing each run's output to "cron.log".
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "platform/cancel.h"

namespace korvane::certlist {

inline constexpr const char* kCronSpec = "0 4 * * *";
inline constexpr const char* kCronLogFile = "cron.log";

// Registers the job and blocks until stop is cancelled (then "cron_pid" is
// cleared when it is still this process's); a run under way ends after its
// record in hand. Without force it refuses when "cron_pid" is already set.
void CronTask(bool force, const platform::CancelToken& stop);

// One run of the job.
void runCronJob();

// One line of the job's log: "Cron: " (after the process's first line),
// local date and time with microseconds, the logging statement's file and
// line, then the text.
std::string cronLogLine(std::string_view text,
                        std::source_location where = std::source_location::current());

}  // namespace korvane::certlist
