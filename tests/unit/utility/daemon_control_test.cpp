/*
 * Checks how the utility reads and drives its service. status_from_query turns a query's output
 * and exit code into a state and detail, and sc_error_message turns a failed start or stop code
 * into text. The platform layer translates systemctl properties and exit codes into the same
 * numeric codes. The ServiceControl fixture runs the handlers against a systemctl whose unit state
 * set_state writes and whose calls land in calls.log under dir_, so tests check both the answers
 * and the commands run. Further tests cover a status nobody reads, concurrent queries, a command
 * that never answers, and shutdown's exit code.
 */
#include "utility/daemon_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

#include <boost/asio.hpp>

#include "handler_fixtures.h"
#include "support/await.h"
#include "support/process.h"
#include "platform/service_control.h"
#include "utility/handlers.h"

using namespace orvane;
using namespace orvane::utility;
using daemon_control::DaemonStatus;

namespace {

void expect_status(const DaemonStatus& got, const std::string& state, const std::string& detail) {
  EXPECT_EQ(got.state, state);
  EXPECT_EQ(got.detail, detail);
}

// The rules are tried in order. "RUNNING" anywhere wins over "STOPPED", and the word in the output
// wins over a nonzero code. Matching is case sensitive, so other text with code 0 is unknown.
// Empty output with a nonzero or missing code means not installed.
TEST(StatusFromQuery, FirstMatchingRuleDecides) {
  struct Case {
    std::string output;
    std::optional<std::int32_t> code;
    std::string state;
    std::string detail;
  };
  const Case cases[] = {
      {"        STATE              : 4  RUNNING\n", 0, "running", "Service is running"},
      {"        STATE              : 1  STOPPED\n", 0, "stopped", "Service is stopped"},
      {"RUNNING and STOPPED", 0, "running", "Service is running"},
      {"STOPPED", 1060, "stopped", "Service is stopped"},
      {"running", 0, "unknown", "Service state is unknown"},  // the test is case-sensitive
      {"        STATE              : 2  START_PENDING\n", 0, "unknown", "Service state is unknown"},
      {"", 1060, "not_installed", "Service is not installed"},
      {"", 1, "not_installed", "Service is not installed"},
      {"", std::nullopt, "not_installed", "Service is not installed"},
      {"\xff\xfeRUNNING\xc3", 0, "running", "Service is running"},  // invalid UTF-8 around the word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    expect_status(daemon_control::status_from_query(c.output, c.code), c.state, c.detail);
  }
}

TEST(ScErrorMessage, OneTextPerCode) {
  struct Case {
    std::string verb;
    std::optional<std::int32_t> code;
    std::string text;
  };
  // Codes 5, 1053, 1056, 1060 and 1062 have their own text. Any other code is printed as a signed
  // 32-bit number, so 2147483648u becomes -2147483648, and a missing code says unknown error.
  const Case cases[] = {
      {"start", 5, "Failed to start service: access denied. Run as administrator."},
      {"stop", 1053, "Failed to stop service: the service did not respond in time."},
      {"start", 1056, "Failed to start service: the service is already running."},
      {"start", 1060, "Failed to start service: the service does not exist."},
      {"stop", 1060, "Failed to stop service: the service does not exist."},
      {"stop", 1062, "Failed to stop service: the service has not been started."},
      {"start", 1058, "Failed to start service (error code: 1058)."},
      {"stop", static_cast<std::int32_t>(2147483648u), "Failed to stop service (error code: -2147483648)."},
      {"start", std::nullopt, "Failed to start service (unknown error)."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(daemon_control::sc_error_message(c.verb, c.code), c.text);
  }
}

TEST(ServiceControlTranslation, UnitPropertiesGiveTheServiceManagersState) {
  struct Case {
    std::string show;
    std::string state;
  };
  // Active and reloading read as running, inactive, failed and masked as stopped, and the
  // transitional states as unknown. CRLF line ends parse as well.
  const Case cases[] = {
      {"LoadState=loaded\nActiveState=active\n", "running"},
      {"LoadState=loaded\nActiveState=reloading\n", "running"},
      {"LoadState=loaded\nActiveState=inactive\n", "stopped"},
      {"LoadState=loaded\r\nActiveState=failed\r\n", "stopped"},
      {"LoadState=loaded\nActiveState=activating\n", "unknown"},
      {"LoadState=loaded\nActiveState=deactivating\n", "unknown"},
      {"LoadState=masked\nActiveState=inactive\n", "stopped"},
      {"LoadState=not-found\nActiveState=inactive\n", "not_installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.show);
    auto answer = platform::query_answer(c.show, "OrvaneCenter");
    EXPECT_EQ(daemon_control::status_from_query(answer.output, answer.code).state, c.state);
  }
  // A not-found unit is turned into code 1060, which status_from_query reads as not installed.
  EXPECT_EQ(platform::query_answer("LoadState=not-found\n", "OrvaneCenter").code, 1060);
}

TEST(ServiceControlTranslation, FailuresGiveWin32Codes) {
  struct Case {
    int exit_code;
    std::string error_output;
    std::int32_t code;
  };
  // Access-denied or authentication text, or exit 4, maps to 5. Exit 5, or "not found" or "not
  // loaded" text, maps to 1060. An exit code with no matching text, like 3, is kept as it is.
  const Case cases[] = {
      {1, "Failed to start OrvaneCenter.service: Access denied\n", 5},
      {1, "Failed to stop OrvaneCenter.service: Interactive authentication required.\n", 5},
      {4, "", 5},
      {5, "", 1060},
      {1, "Failed to start OrvaneCenter.service: Unit OrvaneCenter.service not found.\n", 1060},
      {1, "Failed to stop OrvaneCenter.service: Unit OrvaneCenter.service not loaded.\n", 1060},
      {3, "Job for OrvaneCenter.service failed.\n", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::failure_code(c.exit_code, c.error_output), c.code) << c.error_output;
  }
}

using ServiceControl = test::FakeSystemctl;

TEST_F(ServiceControl, StatusRouteReportsEachUnitState) {
  struct Case {
    std::string unit;
    std::string body;
  };
  // A word after the state changes the answer: "inactive no-bus" reports not installed.
  const Case cases[] = {
      {"active", R"({"state":"running","detail":"Service is running"})"},
      {"inactive", R"({"state":"stopped","detail":"Service is stopped"})"},
      {"failed", R"({"state":"stopped","detail":"Service is stopped"})"},
      {"activating", R"({"state":"unknown","detail":"Service state is unknown"})"},
      {"not-found", R"({"state":"not_installed","detail":"Service is not installed"})"},
      {"inactive no-bus", R"({"state":"not_installed","detail":"Service is not installed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    set_state(c.unit);
    auto response = test::await(utility::handlers::daemon_status());
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST_F(ServiceControl, AStatusNobodyWillReadDoesNotRunTheQuery) {
  set_state("active");
  // When the check passed to daemon_status returns true, the handler answers 503 with an empty
  // body. No calls.log is created, so systemctl never ran.
  auto response = test::await(utility::handlers::daemon_status([] { return true; }));
  EXPECT_EQ(response.status, 503u);
  EXPECT_EQ(response.body, "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "calls.log")) << "systemctl ran";
  EXPECT_EQ(test::await(utility::handlers::daemon_status([] { return false; })).status, 200u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "calls.log"));
}

TEST_F(ServiceControl, StartAndStopAnswerWithTheMessageTable) {
  struct Case {
    std::string unit;
    bool start;
    unsigned status;
    std::string body;
    std::string state_after;  // first word of the state file afterwards
  };
  // state_after must be followed by a space or newline, so "active" cannot match "activating". The
  // "deny" and "exit=3" words make the command fail after the state check. A start on activating
  // counts as already running, and a stop on failed as not started.
  const Case cases[] = {
      {"inactive", true, 200, R"({"success":true,"message":"Service started successfully"})", "active"},
      {"failed", true, 200, R"({"success":true,"message":"Service started successfully"})", "active"},
      {"active", true, 500,
       R"({"success":false,"error":"Failed to start service: the service is already running."})", "active"},
      {"activating", true, 500,
       R"({"success":false,"error":"Failed to start service: the service is already running."})", "activating"},
      {"not-found", true, 500, R"({"success":false,"error":"Failed to start service: the service does not exist."})",
       "not-found"},
      {"inactive deny", true, 500,
       R"({"success":false,"error":"Failed to start service: access denied. Run as administrator."})", "inactive"},
      {"inactive exit=3", true, 500, R"({"success":false,"error":"Failed to start service (error code: 3)."})",
       "inactive"},
      {"active", false, 200, R"({"success":true,"message":"Service stopped successfully"})", "inactive"},
      {"inactive", false, 500,
       R"({"success":false,"error":"Failed to stop service: the service has not been started."})", "inactive"},
      {"failed", false, 500,
       R"({"success":false,"error":"Failed to stop service: the service has not been started."})", "failed"},
      {"not-found", false, 500, R"({"success":false,"error":"Failed to stop service: the service does not exist."})",
       "not-found"},
      {"active deny", false, 500,
       R"({"success":false,"error":"Failed to stop service: access denied. Run as administrator."})", "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit + (c.start ? " start" : " stop"));
    set_state(c.unit);
    // Start and stop return their response directly, unlike daemon_status, which is awaited.
    auto response = c.start ? utility::handlers::daemon_start() : utility::handlers::daemon_stop();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    EXPECT_TRUE(state().starts_with(c.state_after + " ") || state().starts_with(c.state_after + "\n")) << state();
  }
}

TEST_F(ServiceControl, StartAsksWithoutWaitingOrPrompting) {
  set_state("inactive");
  ASSERT_EQ(utility::handlers::daemon_start().status, 200u);
  // Start first reads LoadState and ActiveState with show, then starts with --no-block and
  // --no-ask-password. These are the only two commands run.
  EXPECT_EQ(calls(),
            "show --property=LoadState --property=ActiveState OrvaneCenter\n"
            "--no-block --no-ask-password start OrvaneCenter\n");
}

TEST_F(ServiceControl, MissingProgramIsReportedByEveryRoute) {
  ::setenv(platform::SERVICE_CONTROL_PATH_VARIABLE, (dir_ / "absent").c_str(), 1);
  const std::string why = "Failed to run systemctl: No such file or directory (os error 2)";
  auto status = test::await(utility::handlers::daemon_status());
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.body, R"({"state":"unknown","detail":")" + why + R"("})");
  for (auto response : {utility::handlers::daemon_start(), utility::handlers::daemon_stop()}) {
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(response.body, R"({"success":false,"error":")" + why + R"("})");
  }
}

TEST_F(ServiceControl, CommandThatDoesNotAnswerInTimeIsCode1053) {
  set_state("inactive hang");
  const auto limit = std::chrono::milliseconds(300);
  // With "hang" the command outlives the 300 ms limit. control_service still succeeds, giving code
  // 1053 rather than an error, for a query and a start alike.
  auto query = platform::control_service(platform::ServiceCommand::query, "OrvaneCenter", limit);
  ASSERT_TRUE(query) << query.error().message;
  EXPECT_EQ(query->code, 1053);
  auto start = platform::control_service(platform::ServiceCommand::start, "OrvaneCenter", limit);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->code, 1053);
  EXPECT_EQ(daemon_control::sc_error_message("start", start->code),
            "Failed to start service: the service did not respond in time.");
}

TEST_F(ServiceControl, EveryRequestRunsAQueryOfItsOwn) {
  // A systemctl that notes the call, then answers once released.
  const auto program = dir_ / "held_systemctl";
  // The script logs its arguments, waits until a release file exists, then prints properties built
  // from unit.state.
  test::write_file(program,
             "#!/bin/sh\n"
             "dir=$(dirname \"$0\")\n"
             "echo \"$*\" >>\"$dir/calls.log\"\n"
             "while [ ! -e \"$dir/release\" ]; do sleep 0.01; done\n"
             "printf 'LoadState=loaded\\nActiveState=%s\\n' $(cat \"$dir/unit.state\")\n");
  // owner_all includes execute, so the script can be run.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ::setenv(platform::SERVICE_CONTROL_PATH_VARIABLE, program.c_str(), 1);
  // The call count is 0 until calls.log exists, because reading a missing file would fail.
  auto line_count = [&] {
    const std::string text = std::filesystem::exists(dir_ / "calls.log") ? calls() : "";
    return std::count(text.begin(), text.end(), '\n');
  };
  set_state("active");

  using namespace std::chrono_literals;
  namespace asio = boost::asio;
  asio::io_context ioc;
  std::vector<std::string> states(3);
  // Each coroutine writes only its own slot, so the three results don't race.
  auto ask = [&](std::size_t i) -> http::Task<void> { states[i] = (co_await daemon_control::query_daemon_status()).state; };
  for (std::size_t i = 0; i < states.size(); ++i) asio::co_spawn(ioc, ask(i), asio::detached);
  std::thread loop([&] { ioc.run(); });
  // Three queries run at once: none waits for another's answer.
  const bool all_asked = test::wait_until([&] { return line_count() == 3; }, 10s);
  // release is written whether or not the wait succeeded, so the loop ends and join returns before
  // the assertion can stop the test.
  test::write_file(dir_ / "release", "");
  loop.join();
  ASSERT_TRUE(all_asked) << calls();
  EXPECT_EQ(states, (std::vector<std::string>{"running", "running", "running"}));
}

TEST(Shutdown, AnswersFirstThenExitsWithCodeZero) {
  std::promise<int> exited;
  auto code = exited.get_future();
  // The exit callback may run after the handler returns its response, so the test waits up to ten
  // seconds on the future for the code.
  auto response = utility::handlers::shutdown([&exited](int c) { exited.set_value(c); });
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, R"({"success":true,"message":"Shutting down"})");
  ASSERT_EQ(code.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(code.get(), 0);
}

}  // namespace
