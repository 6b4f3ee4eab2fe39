// Weekly rotation of the files in the logs directory. The time of the last
// rotation is the modification time of the marker file `.last_rotation`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace orvane::service::log_rotation {

inline constexpr const char* MARKER_NAME = ".last_rotation";

// Starts the background task: checks at once and then every `period` (a day)
// whether a rotation is due and rotates. The task ends when the returned handle
// is destroyed.
std::jthread start(std::filesystem::path log_dir, std::uint32_t generations,
                   std::chrono::milliseconds period = std::chrono::hours(24));

// True when the marker is missing or unreadable, dated in the future, or at
// least seven days old.
bool should_rotate(const std::filesystem::path& log_dir);

// Gives every "*.log" entry of the directory the generation name "<path>.1",
// shifting older generations up and dropping generation `generations`, then
// creates the file anew, empty. Failures are logged.
void rotate_logs(const std::filesystem::path& log_dir, std::uint32_t generations);

// Writes the marker with the current time; failures are ignored.
void update_marker(const std::filesystem::path& log_dir);

}  // namespace orvane::service::log_rotation
