/*
 * Writes timestamped lines to standard output or standard error, and one process-wide mutex orders
 * the writes.
 */
#include "common/console.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace orvane {

namespace {

std::mutex console_mutex;

// "<local time> <marker><message>" as one write.
void write_line(std::FILE* stream, std::string_view marker, std::string_view message) {
  // The line is built before locking, so only the write and flush are held under the mutex, and
  // lines from different threads never interleave.
  std::string line = local_timestamp() + " " + std::string(marker) + std::string(message) + "\n";
  std::lock_guard lock(console_mutex);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void console_info(std::string_view message) { write_line(stdout, "", message); }

void console_error(std::string_view message) { write_line(stderr, "ERROR ", message); }

}  // namespace orvane
