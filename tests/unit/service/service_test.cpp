#include "service/service.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>

#include "service/daemon_log.h"
#include "service/log_rotation.h"
#include "support/paths.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvane;
using orvane::test::read_file;
using orvane::test::TempDir;

namespace {

TEST(CommandLine, ScansConfigAndConsole) {
  struct Case {
    std::vector<std::string> args;
    std::string console_path;
    bool console;
    std::string service_path;
  };
  const Case cases[] = {
      {{"svc"}, "DEF", false, "DEF"},
      {{"svc", "--console"}, "DEF", true, "DEF"},
      {{"svc", "--config", "a.yaml", "--console", "--config", "b.yaml"}, "b.yaml", true, "a.yaml"},
      {{"svc", "--config", "--console"}, "--console", false, "--console"},
      {{"svc", "--console", "--config"}, "DEF", true, "DEF"},
      {{"svc", "extra", "--CONSOLE", "-c"}, "DEF", false, "DEF"},
  };
  for (const auto& c : cases) {
    auto line = service::parse_command_line(c.args, "DEF");
    EXPECT_EQ(line.config_path, c.console_path) << service::debug_list(c.args);
    EXPECT_EQ(line.console, c.console) << service::debug_list(c.args);
    EXPECT_EQ(service::service_config_path(c.args, "DEF"), c.service_path) << service::debug_list(c.args);
  }
}

TEST(CommandLine, DebugListEscapes) {
  EXPECT_EQ(service::debug_list({"C:\\svc.exe", "say \"hi\""}), R"(["C:\\svc.exe", "say \"hi\""])");
  EXPECT_EQ(service::debug_list({}), "[]");
  // Control characters in their escaped forms, a single quote as it is.
  EXPECT_EQ(service::debug_list({std::string("a\tb\nc\rd\0e\x1b[0m\x7f", 14), "it's"}),
            R"(["a\tb\nc\rd\0e\u{1b}[0m\u{7f}", "it's"])");
}

TEST(DaemonLog, FilterLevelFromEnvironmentValue) {
  const std::pair<const char*, int> cases[] = {
      {nullptr, spdlog::level::info}, {"debug", spdlog::level::debug}, {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},  {"off", spdlog::level::off},     {"loud", spdlog::level::info},
      {"", spdlog::level::info},      {"INFO=x,", spdlog::level::info}};
  for (const auto& [value, level] : cases) EXPECT_EQ(service::log_filter_level(value), level) << (value ? value : "unset");
}

TEST(DaemonLog, WritesLevelLinesAndReopensAfterRotation) {
  TempDir dir;
  auto previous = spdlog::default_logger();
  auto path = dir / "daemon.log";
  ASSERT_TRUE(service::install_daemon_log(path));
  spdlog::info("before rotation");
  spdlog::warn("careful");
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
  EXPECT_EQ(opened.error().message, "No such file or directory (os error 2)");
}

TEST(RaceRun, FirstSideToEndDecides) {
  // The run ends first with an error: the stop wait is abandoned.
  auto failed = service::race_run([](std::stop_token) -> Status { return fail("boom"); },
                                  [](std::stop_token stop) {
                                    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                                    return false;
                                  });
  EXPECT_FALSE(failed.stop_won);
  ASSERT_FALSE(failed.run_status);
  EXPECT_EQ(failed.run_status.error().message, "boom");

  // The stop arrives first: the run is abandoned at its next wait.
  bool run_saw_stop = false;
  auto stopped = service::race_run(
      [&](std::stop_token stop) -> Status {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        run_saw_stop = true;
        return fail("abandoned");
      },
      [](std::stop_token) { return true; });
  EXPECT_TRUE(stopped.stop_won);
  EXPECT_TRUE(run_saw_stop);
}

}  // namespace
