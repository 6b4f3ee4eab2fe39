/*
 * Builds the process-wide spdlog logger for daemon.log. install_daemon_log opens the file, wraps
 * it in daemon_file_sink and gives it a UTC pattern whose %* is filled by upper_level_flag. It
 * also sets the level from SPDLOG_LEVEL through log_filter_level. Before each write the sink
 * checks that daemon.log by name is still its open file and reopens it if not, so a rotation by
 * rename needs no signal to the logger.
 */
#include "service/daemon_log.h"

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/os_error.h"

namespace orvane::service {
namespace fs = std::filesystem;
namespace {

constexpr const char* LOGGER_NAME = "orvane_center_service";

// Level names as the daemon log writes them.
class upper_level_flag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Indexed in spdlog's level order, trace to off; critical is written as ERROR, like err.
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "ERROR", "OFF"};
    auto name = names[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  // The pattern formatter calls this when it is cloned; the flag holds no state, so a fresh
  // instance suffices.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<upper_level_flag>(); }
};

// Appends to daemon.log and reopens it by name when the file it writes to has
// been renamed away (the weekly rotation moves daemon.log to daemon.log.1).
class daemon_file_sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit daemon_file_sink(fs::path path, std::FILE* file) : path_(std::move(path)), file_(file) {}
  ~daemon_file_sink() override {
    if (file_ != nullptr) std::fclose(file_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Checked before every write, so the first event after a rotation already lands in the new
    // daemon.log.
    follow_rename();
    if (file_ == nullptr) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
  void flush_() override {
    if (file_ != nullptr) std::fflush(file_);
  }

 private:
  void follow_rename() {
    struct stat by_name {}, open_file {};
    // The file counts as the same only when the name still resolves and its device and inode match
    // the open stream; a missing name or a failed stat counts as renamed.
    bool same = file_ != nullptr && ::stat(path_.c_str(), &by_name) == 0 && ::fstat(fileno(file_), &open_file) == 0 &&
                by_name.st_ino == open_file.st_ino && by_name.st_dev == open_file.st_dev;
    if (same) return;
    // If reopening fails, the old stream is kept, so events keep going to the renamed file rather
    // than being dropped.
    if (std::FILE* reopened = std::fopen(path_.c_str(), "ae")) {
      if (file_ != nullptr) std::fclose(file_);
      file_ = reopened;
    }
  }

  fs::path path_;
  std::FILE* file_;
};

}  // namespace

int log_filter_level(const char* value) {
  if (value == nullptr) return spdlog::level::info;
  std::string_view text(value);
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> names[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},      {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn},     {"error", spdlog::level::err},
      {"err", spdlog::level::err},     {"critical", spdlog::level::critical}, {"off", spdlog::level::off}};
  // Matching is exact and case-sensitive, so "WARN" or " info" fall through to info.
  for (const auto& [name, level] : names)
    if (text == name) return level;
  return spdlog::level::info;
}

Status install_daemon_log(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "ae");
  if (file == nullptr) return fail(platform::os_message(errno));
  auto sink = std::make_shared<daemon_file_sink>(path, file);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<upper_level_flag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* orvane_center_service: %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>(LOGGER_NAME, std::move(sink));
  logger->set_level(static_cast<spdlog::level::level_enum>(log_filter_level(std::getenv("SPDLOG_LEVEL"))));
  // Flushing at trace level means every event that passes the filter is flushed at once.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
  return {};
}

void install_discarding_log() {
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>(LOGGER_NAME, std::make_shared<spdlog::sinks::null_sink_mt>()));
}

}  // namespace orvane::service
