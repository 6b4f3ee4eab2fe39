/*
 * Tests three helpers of the service entry point. parse_command_line and service_config_path read
 * --config and --console from the arguments, debug_list renders an argument list for log messages,
 * and race_run runs work against a stop wait and reports which side ended first.
 */
#include "service/service.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using namespace orvane;

namespace {

TEST(CommandLine, ScansConfigAndConsole) {
  struct Case {
    std::vector<std::string> args;
    std::string console_path;
    bool console;
    std::string service_path;
  };
  // The rows show the rules: the console parse takes the last --config value and the service path
  // the first. The word after --config is its value even if it is "--console", a trailing --config
  // with no value leaves the default, and other words or case variants are ignored.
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
  // Each element is quoted, with backslashes and double quotes escaped by a backslash.
  EXPECT_EQ(service::debug_list({"C:\\svc.exe", "say \"hi\""}), R"(["C:\\svc.exe", "say \"hi\""])");
  EXPECT_EQ(service::debug_list({}), "[]");
  // Control characters in their escaped forms, a single quote as it is.
  EXPECT_EQ(service::debug_list({std::string("a\tb\nc\rd\0e\x1b[0m\x7f", 14), "it's"}),
            R"(["a\tb\nc\rd\0e\u{1b}[0m\u{7f}", "it's"])");
}

TEST(RaceRun, FirstSideToEndDecides) {
  // The run ends first with an error: the stop wait is abandoned.
  auto failed = service::race_run([](std::stop_token) -> Status { return fail("boom"); },
                                  [](std::stop_token stop) {
                                    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                                    return false;
                                  });
  // The run's error is returned unchanged and the stop side is not the winner.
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
  // run_saw_stop is read right after race_run returns, so race_run must wait for the run to end
  // after signalling it.
  EXPECT_TRUE(run_saw_stop);
}

}  // namespace
