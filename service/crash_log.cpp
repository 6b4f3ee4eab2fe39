/*
 * Appends one line per call to crash.log, opening and closing the file each time so nothing stays
 * buffered; the "e" mode flag opens it close-on-exec.
 */
#include "service/crash_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "platform/paths.h"

namespace orvane::service {

void write_crash_log(std::string_view message) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  auto path = platform::data_directory() / "crash.log";
  if (std::FILE* file = std::fopen(path.c_str(), "ae")) {
    auto line = fmt::format("[{}] {}\n", seconds, message);
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  }
}

}  // namespace orvane::service
