// The structured log daemon.log: one line per event, filtered by SPDLOG_LEVEL,
// following the file when the weekly rotation renames it.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace orvane::service {

// The level filter for daemon.log from the value of SPDLOG_LEVEL: a level name
// (trace, debug, info, warn, error, critical, off); absent or anything else
// gives "info".
int log_filter_level(const char* value);

// Opens `path` for appending and makes it the process-wide structured log.
// The log reopens the file by name when it has been renamed (weekly rotation).
// Errors: the operating system's message.
Status install_daemon_log(const std::filesystem::path& path);

// Makes the process-wide log discard every event (daemon.log could not be opened).
void install_discarding_log();

}  // namespace orvane::service
