/*
 * Tests the process helpers. spawn sends both output streams to an appended log file and applies
 * the given environment and working directory. Child processes report exit codes and signals as
 * text. run_captured keeps standard output and standard error apart and enforces a time limit.
 * Errors carry the system's text and the stage that failed. Every start function may pass on only
 * descriptors 0, 1 and 2. The service-manager notify messages and the dispatcher's refusal are
 * checked here too.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "platform/service_manager.h"
#include "platform/session_process.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/scoped_env.h"

using namespace orvane;
using orvane::test::read_file;
using orvane::test::TempDir;

namespace {

TEST(Spawn, AppendsBothStreamsAcrossRunsWithEnvironmentAndWorkdir) {
  TempDir dir;
  // The request fields are given in order: program, arguments, extra environment, working
  // directory and log path. The log receives both the script's standard output and its standard
  // error.
  platform::SpawnRequest request{"/bin/sh",
                                 {"-c", "echo out $ORVANE_X; echo err >&2; pwd; exit 3"},
                                 {{"ORVANE_X", "set"}, {"HOME", "/replaced"}},
                                 dir.path(),
                                 dir / "child.log"};
  // Two runs with the same request must leave the log holding both outputs, so the log is appended
  // to and not truncated.
  for (int run = 0; run < 2; ++run) {
    auto child = platform::spawn(request);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_TRUE(child->id());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->to_string(), "exit code: 3");
    auto again = child->try_wait();  // a reaped child keeps its status
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->code, 3);
  }
  // The shell writes "out", then "err", then pwd in sequence to a single file, so each run's lines
  // appear in that order.
  auto line = "out set\nerr\n" + dir.path().string() + "\n";
  EXPECT_EQ(read_file(dir / "child.log"), line + line);
}

TEST(Spawn, FailuresNameTheirStage) {
  TempDir dir;
  // A program that does not exist fails at the start stage with the system's ENOENT text.
  auto missing = platform::spawn({dir / "absent", {}, {}, dir.path(), dir / "x.log"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, platform::SpawnError::Stage::start);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  // The program here is fine, but the log file's directory is missing, so the failure is at the
  // log_file stage.
  auto no_log = platform::spawn({"/bin/true", {}, {}, dir.path(), dir / "none" / "x.log"});
  ASSERT_FALSE(no_log);
  EXPECT_EQ(no_log.error().stage, platform::SpawnError::Stage::log_file);
}

TEST(ChildProcess, KillEndsAtOnceAndReportsSignal) {
  TempDir dir;
  auto child = platform::spawn({"/bin/sleep", {"60"}, {}, dir.path(), dir / "x.log"});
  ASSERT_TRUE(child);
  // try_wait succeeding with an empty optional means the child is still running.
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->to_string(), "signal: 9 (SIGKILL)");
}

// A child ends with our process (its parent-death signal), but not with the
// thread that started it: once that thread is gone from the kernel, the child
// still ends by our own signal, not by a SIGKILL sent at the thread's end.
TEST(Spawn, ChildOutlivesTheThreadThatStartedIt) {
  TempDir dir;
  // The child is started on a separate thread that has ended by the time the test continues.
  std::optional<platform::ChildProcess> child;
  pid_t thread_id = 0;
  std::thread([&] {
    thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
    auto started = platform::spawn({"/bin/sleep", {"60"}, {}, dir.path(), dir / "x.log"});
    if (started) child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child);
  // Stop kills and reaps the child at scope exit, including when a later ASSERT returns early; it
  // is declared only after the child is known to exist.
  struct Stop {
    std::optional<platform::ChildProcess>& child;
    ~Stop() {
      (void)child->kill();
      (void)child->wait();
    }
  } stop{child};
  const auto task = std::filesystem::path("/proc/self/task") / std::to_string(thread_id);
  // Waiting for the thread's entry in /proc/self/task to vanish ensures the kernel has fully
  // finished with that thread before the child is checked.
  ASSERT_TRUE(test::wait_until([&] { return !std::filesystem::exists(task); }, std::chrono::seconds(30)));
  ASSERT_EQ(::kill(*child->id(), SIGTERM), 0);
  auto status = child->wait();
  ASSERT_TRUE(status);
  // A SIGTERM status, rather than SIGKILL, shows the child survived the end of its starting
  // thread.
  EXPECT_EQ(status->to_string(), "signal: 15 (SIGTERM)");
}

TEST(RunCaptured, KeepsBothStreamsApartWithTheExitCode) {
  // More than a pipe holds, so the reader must drain while the child writes.
  auto run = platform::run_captured("/bin/sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' a; echo err >&2; exit 7"},
                                    std::chrono::seconds(30));
  ASSERT_TRUE(run) << run.error().message;
  // The 200000 bytes of output arrive whole and unmixed with the standard error text.
  EXPECT_EQ(run->output, std::string(200000, 'a'));
  EXPECT_EQ(run->error_output, "err\n");
  EXPECT_EQ(run->code, 7);
  EXPECT_FALSE(run->timed_out);

  // A child ended by a signal has no exit code and is still not counted as timed out.
  auto signalled = platform::run_captured("/bin/sh", {"-c", "kill -9 $$"}, std::chrono::seconds(30));
  ASSERT_TRUE(signalled);
  EXPECT_FALSE(signalled->code);
  EXPECT_FALSE(signalled->timed_out);
}

TEST(RunCaptured, KillsAProgramPastItsLimit) {
  // The output so far is kept; a child that closed its pipes still counts as running.
  for (const char* script : {"echo started; exec sleep 60", "exec >&- 2>&-; sleep 60"}) {
    // A 200 ms limit cuts off both 60-second sleeps.
    auto run = platform::run_captured("/bin/sh", {"-c", script}, std::chrono::milliseconds(200));
    ASSERT_TRUE(run) << script;
    EXPECT_TRUE(run->timed_out) << script;
    EXPECT_FALSE(run->code) << script;
    // Only the first script writes anything before it is killed, and that "started\n" must be
    // kept.
    EXPECT_EQ(run->output, std::string(script).starts_with("echo") ? "started\n" : "") << script;
  }
}

TEST(RunCaptured, MissingProgramFailsWithTheSystemText) {
  TempDir dir;
  auto run = platform::run_captured(dir / "absent", {}, std::chrono::seconds(1));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "No such file or directory (os error 2)");
  // start_detached also reports a missing program at once, with the same system text.
  auto detached = platform::start_detached(dir / "absent", {});
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().message, "No such file or directory (os error 2)");
}

// Every way of starting a program hands it our standard streams and nothing
// else: not a listening socket nor a file we hold open, close-on-exec or not.
TEST(StartedPrograms, InheritOnlyTheStandardStreams) {
  // If any standard descriptor is closed, /dev/null is opened to fill it, since open takes the
  // lowest free number. That way the socket and file below get 3 or higher, and "0 1 2" is a
  // meaningful result.
  for (int fd = 0; fd <= STDERR_FILENO; ++fd)
    if (::fcntl(fd, F_GETFD) < 0) ASSERT_EQ(::open("/dev/null", O_RDWR), fd);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 3);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An all-zero port in the address lets the system pick any free loopback port.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // This file is opened without O_CLOEXEC, so it would pass across exec unless closed on purpose.
  const int file = ::open("/proc/self/status", O_RDONLY);
  ASSERT_GE(file, 3);

  TempDir dir;
  const std::filesystem::path program = test::fakes_dir() / "fake_descriptor_report";
  const std::filesystem::path report = dir / "report";
  // The first line of what the program reported.
  auto descriptors = [](const std::string& text) { return text.substr(0, text.find('\n')); };
  // Detached and new-session starts report into the file named by FAKE_DESCRIPTOR_REPORT, which
  // may appear after the call returns. The file is removed so the next case cannot read a stale
  // report.
  auto reported_in_file = [&] {
    EXPECT_TRUE(test::wait_until([&] { return std::filesystem::exists(report); }, std::chrono::seconds(20)));
    std::string text = read_file(report);
    std::filesystem::remove(report);
    return descriptors(text);
  };
  struct Case {
    std::string name;
    std::function<std::string()> start;
  };
  const Case cases[] = {
      {"spawn",
       [&] {
         auto child = platform::spawn({program, {}, {}, dir.path(), dir / "child.log"});
         EXPECT_TRUE(child && child->wait());
         std::string text = read_file(dir / "child.log");
         // The log is removed because spawn appends, which would otherwise put this run's report
         // after older text.
         std::filesystem::remove(dir / "child.log");
         return descriptors(text);
       }},
      {"run_captured",
       [&] {
         auto run = platform::run_captured(program, {}, std::chrono::seconds(20));
         EXPECT_TRUE(run);
         return run ? descriptors(run->output) : std::string();
       }},
      {"start_detached",
       [&] {
         test::ScopedEnv to_file("FAKE_DESCRIPTOR_REPORT", report.string());
         EXPECT_TRUE(platform::start_detached(program, {"manual.html"}));
         return reported_in_file();
       }},
      {"spawn_in_new_session",
       [&] {
         test::ScopedEnv to_file("FAKE_DESCRIPTOR_REPORT", report.string());
         auto child = platform::spawn_in_new_session(program.string(), {});
         EXPECT_TRUE(child && child->wait());
         return reported_in_file();
       }},
      {"start_in_new_session",
       [&] {
         test::ScopedEnv to_file("FAKE_DESCRIPTOR_REPORT", report.string());
         auto child = platform::start_in_new_session(program, {});
         EXPECT_TRUE(child && child->wait());
         return reported_in_file();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each start must report exactly descriptors 0, 1 and 2, so neither the listener nor the open
    // file may reach the child.
    EXPECT_EQ(c.start(), "0 1 2");
  }
  ::close(listener);
  ::close(file);
}

TEST(ServiceManager, NotifyMessagesPerReport) {
  using platform::ServiceState;
  struct Case {
    platform::ServiceStatus status;
    std::string expected;
  };
  // A 30000 ms hint becomes EXTEND_TIMEOUT_USEC=30000000 (30000 × 1000 microseconds). With
  // ERROR_SERVICE_SPECIFIC_ERROR_CODE in the third field, the fourth field's 1 appears as
  // EXIT_STATUS=1.
  const Case cases[] = {
      {{ServiceState::running, 1, 0, 0, 0, {}}, "READY=1\nSTATUS=Running"},
      {{ServiceState::stop_pending, 0, 0, 0, 1, std::chrono::milliseconds(30'000)},
       "STOPPING=1\nEXTEND_TIMEOUT_USEC=30000000\nSTATUS=StopPending"},
      {{ServiceState::stopped, 0, 0, 0, 0, {}}, "STATUS=Stopped"},
      {{ServiceState::stopped, 0, platform::ERROR_SERVICE_SPECIFIC_ERROR_CODE, 1, 0, {}}, "EXIT_STATUS=1\nSTATUS=Stopped"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::notify_message(c.status), c.expected);
}

TEST(ServiceManager, DispatcherRefusesWithoutNotifySocket) {
  ::unsetenv("NOTIFY_SOCKET");
  bool ran = false;
  auto dispatched = platform::run_service_dispatcher("OrvaneCenter", [&] { ran = true; });
  ASSERT_FALSE(dispatched);
  EXPECT_FALSE(ran);
  EXPECT_NE(dispatched.error().message.find("1063"), std::string::npos);
}

}  // namespace
