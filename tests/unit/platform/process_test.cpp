#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/service_manager.h"
#include "support/paths.h"
#include "support/process.h"

using namespace orvane;
using orvane::test::read_file;
using orvane::test::TempDir;

namespace {

TEST(Spawn, AppendsBothStreamsAcrossRunsWithEnvironmentAndWorkdir) {
  TempDir dir;
  platform::SpawnRequest request{"/bin/sh",
                                 {"-c", "echo out $ORVANE_X; echo err >&2; pwd; exit 3"},
                                 {{"ORVANE_X", "set"}, {"HOME", "/replaced"}},
                                 dir.path(),
                                 dir / "child.log"};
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
  auto line = "out set\nerr\n" + dir.path().string() + "\n";
  EXPECT_EQ(read_file(dir / "child.log"), line + line);
}

TEST(Spawn, FailuresNameTheirStage) {
  TempDir dir;
  auto missing = platform::spawn({dir / "absent", {}, {}, dir.path(), dir / "x.log"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, platform::SpawnError::Stage::start);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  auto no_log = platform::spawn({"/bin/true", {}, {}, dir.path(), dir / "none" / "x.log"});
  ASSERT_FALSE(no_log);
  EXPECT_EQ(no_log.error().stage, platform::SpawnError::Stage::log_file);
}

TEST(ChildProcess, KillEndsAtOnceAndReportsSignal) {
  TempDir dir;
  auto child = platform::spawn({"/bin/sleep", {"60"}, {}, dir.path(), dir / "x.log"});
  ASSERT_TRUE(child);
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
  std::optional<platform::ChildProcess> child;
  pid_t thread_id = 0;
  std::thread([&] {
    thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
    auto started = platform::spawn({"/bin/sleep", {"60"}, {}, dir.path(), dir / "x.log"});
    if (started) child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child);
  struct Stop {
    std::optional<platform::ChildProcess>& child;
    ~Stop() {
      (void)child->kill();
      (void)child->wait();
    }
  } stop{child};
  const auto task = std::filesystem::path("/proc/self/task") / std::to_string(thread_id);
  ASSERT_TRUE(test::wait_until([&] { return !std::filesystem::exists(task); }, std::chrono::seconds(30)));
  ASSERT_EQ(::kill(*child->id(), SIGTERM), 0);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->to_string(), "signal: 15 (SIGTERM)");
}

TEST(RunCaptured, KeepsBothStreamsApartWithTheExitCode) {
  // More than a pipe holds, so the reader must drain while the child writes.
  auto run = platform::run_captured("/bin/sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' a; echo err >&2; exit 7"},
                                    std::chrono::seconds(30));
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->output, std::string(200000, 'a'));
  EXPECT_EQ(run->error_output, "err\n");
  EXPECT_EQ(run->code, 7);
  EXPECT_FALSE(run->timed_out);

  auto signalled = platform::run_captured("/bin/sh", {"-c", "kill -9 $$"}, std::chrono::seconds(30));
  ASSERT_TRUE(signalled);
  EXPECT_FALSE(signalled->code);
  EXPECT_FALSE(signalled->timed_out);
}

TEST(RunCaptured, KillsAProgramPastItsLimit) {
  // The output so far is kept; a child that closed its pipes still counts as running.
  for (const char* script : {"echo started; exec sleep 60", "exec >&- 2>&-; sleep 60"}) {
    auto run = platform::run_captured("/bin/sh", {"-c", script}, std::chrono::milliseconds(200));
    ASSERT_TRUE(run) << script;
    EXPECT_TRUE(run->timed_out) << script;
    EXPECT_FALSE(run->code) << script;
    EXPECT_EQ(run->output, std::string(script).starts_with("echo") ? "started\n" : "") << script;
  }
}

TEST(RunCaptured, MissingProgramFailsWithTheSystemText) {
  TempDir dir;
  auto run = platform::run_captured(dir / "absent", {}, std::chrono::seconds(1));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "No such file or directory (os error 2)");
  auto detached = platform::start_detached(dir / "absent", {});
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().message, "No such file or directory (os error 2)");
}

TEST(ServiceManager, NotifyMessagesPerReport) {
  using platform::ServiceState;
  struct Case {
    platform::ServiceStatus status;
    std::string expected;
  };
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
