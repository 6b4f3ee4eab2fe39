/*
 * Rotates every .log file in the log directory about once a week. start runs a background thread
 * that calls should_rotate right away and then once per period. When the marker is missing, dated
 * in the future or seven days old, the thread calls rotate_logs and then update_marker. The
 * marker's new modification time is what the next check reads.
 */
#include "service/log_rotation.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <system_error>
#include <vector>

#include "platform/file_replace.h"
#include "service/health.h"

namespace orvane::service::log_rotation {
namespace fs = std::filesystem;
namespace {

constexpr std::int64_t ROTATION_AGE_SECONDS = 604'800;

std::string generation(const std::string& path, std::uint32_t n) { return fmt::format("{}.{}", path, n); }

}  // namespace

std::jthread start(fs::path log_dir, std::uint32_t generations, std::chrono::milliseconds period) {
  return std::jthread([log_dir = std::move(log_dir), generations, period](std::stop_token stop) {
    do {
      if (should_rotate(log_dir)) {
        rotate_logs(log_dir, generations);
        update_marker(log_dir);
      }
    } while (sleep_unless_stopped(period, stop));
  });
}

bool should_rotate(const fs::path& log_dir) {
  std::error_code ec;
  auto written = fs::last_write_time(log_dir / MARKER_NAME, ec);
  if (ec) return true;
  auto now = fs::file_time_type::clock::now();
  if (written > now) return true;
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - written).count();
  // The age is truncated to whole seconds, so this holds from 604,800 seconds (seven days) on.
  return elapsed > ROTATION_AGE_SECONDS - 1;
}

void rotate_logs(const fs::path& log_dir, std::uint32_t generations) {
  std::error_code ec;
  fs::directory_iterator listing(log_dir, ec);
  if (ec) {
    spdlog::error("Failed to read log directory: {}", ec.message());
    return;
  }
  std::vector<fs::path> logs;
  for (auto it = fs::begin(listing); it != fs::end(listing); it.increment(ec)) {
    if (ec) break;
    // Names are collected before any rename, so the listing is not read while it changes; rotated
    // copies such as daemon.log.1 have the extension ".1" and are not picked up again.
    if (it->path().extension() == ".log") logs.push_back(it->path());
  }
  for (const auto& file : logs) {
    const auto text = file.string();
    fs::remove(generation(text, generations), ec);
    // With 4 generations: remove .4, move .3 to .4, .2 to .3 and .1 to .2, then move the file to
    // .1. With 0 generations the shift is skipped.
    for (std::uint32_t n = generations == 0 ? 0 : generations - 1; n >= 1; --n) {
      // symlink_status also counts a dangling link as present.
      if (fs::exists(fs::symlink_status(generation(text, n), ec))) fs::rename(generation(text, n), generation(text, n + 1), ec);
    }
    fs::rename(file, generation(text, 1), ec);
    if (ec) {
      spdlog::error("Failed to rotate {}: {}", text, ec.message());
      continue;
    }
    // Created for appending, never truncated: a writer that reopened the file
    // by name since the rename keeps what it wrote.
    std::ofstream fresh(file, std::ios::binary | std::ios::app);
    if (!fresh) spdlog::error("Failed to create new {}: {}", text, std::error_code(errno, std::generic_category()).message());
    spdlog::info("Rotated log: {}", text);
  }
}

void update_marker(const fs::path& log_dir) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // The text is not read back; should_rotate uses only the file's modification time.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  // Written aside and renamed over the marker; a failure leaves the old one.
  (void)platform::replace_file_contents(
      log_dir / MARKER_NAME, fmt::format("SystemTime {{ tv_sec: {}, tv_nsec: {} }}", seconds.count(), nanos.count()));
}

}  // namespace orvane::service::log_rotation
