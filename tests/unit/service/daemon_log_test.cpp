/*
 * Tests the daemon's file logger: how an environment value maps to a spdlog level, the line format
 * written to the log file, continued writing after rotate_logs moves the file aside, and the error
 * returned when the file cannot be opened.
 */
#include "service/daemon_log.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>

#include "service/log_rotation.h"
#include "support/paths.h"

using namespace orvane;
using orvane::test::read_file;
using orvane::test::TempDir;

namespace {

TEST(DaemonLog, FilterLevelFromEnvironmentValue) {
  // Unset, empty, unknown and malformed values all fall back to info; spdlog's name for the error
  // level is err.
  const std::pair<const char*, int> cases[] = {
      {nullptr, spdlog::level::info}, {"debug", spdlog::level::debug}, {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},  {"off", spdlog::level::off},     {"loud", spdlog::level::info},
      {"", spdlog::level::info},      {"INFO=x,", spdlog::level::info}};
  for (const auto& [value, level] : cases) EXPECT_EQ(service::log_filter_level(value), level) << (value ? value : "unset");
}

TEST(DaemonLog, WritesLevelLinesAndReopensAfterRotation) {
  TempDir dir;
  // install_daemon_log replaces the default logger, so the previous one is saved here and restored
  // before the assertions.
  auto previous = spdlog::default_logger();
  auto path = dir / "daemon.log";
  ASSERT_TRUE(service::install_daemon_log(path));
  spdlog::info("before rotation");
  spdlog::warn("careful");
  // Afterwards the earlier lines must sit in daemon.log.1 and only the later line in daemon.log,
  // which shows the logger reopened the original path.
  service::log_rotation::rotate_logs(dir.path(), 4);
  spdlog::error("after rotation");
  spdlog::set_default_logger(previous);

  auto old = read_file(dir / "daemon.log.1");
  EXPECT_NE(old.find(" INFO orvane_center_service: before rotation\n"), std::string::npos) << old;
  EXPECT_NE(old.find(" WARN orvane_center_service: careful\n"), std::string::npos) << old;
  auto current = read_file(path);
  EXPECT_NE(current.find(" ERROR orvane_center_service: after rotation\n"), std::string::npos) << current;
  EXPECT_EQ(current.find("before rotation"), std::string::npos);
  EXPECT_EQ(current.find("\x1b["), std::string::npos);  // no colour codes
}

TEST(DaemonLog, OpenFailureGivesOsMessage) {
  TempDir dir;
  auto opened = service::install_daemon_log(dir / "missing" / "daemon.log");
  ASSERT_FALSE(opened);
  // The OS text is followed by the errno in the form "(os error N)".
  EXPECT_EQ(opened.error().message, "No such file or directory (os error 2)");
}

}  // namespace
