// The supervisor service program end to end, with stand-in children.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/process_alive.h"
#include "support/loopback.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/supervisor_setup.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvane;
using orvane::test::read_file;
using orvane::test::TempDir;
using orvane::test::write_file;

namespace {

// Runs the built supervisor service program in a temporary root with fake child programs. From its
// standard error, daemon.log, crash.log and a child event file, the tests check that it starts the
// children in order, creates the log index, and stops the children in reverse order however the
// run ends. The ServiceProgram fixture builds the layout in SetUp, each test calls start and then
// finish, and the log helpers read what the program writes under the ProgramData directory it is
// given. Process ids parsed from the log show that no child outlives the supervisor, and
// NotifySocket receives the status datagrams sent in service mode.
std::string read_if_present(const fs::path& path) { return fs::exists(path) ? read_file(path) : ""; }

// Every wait in this file goes through here, so a slow start has up to 30 seconds before a test
// fails.
bool eventually(const std::function<bool()>& done) { return test::wait_until(done, 30s); }

// Positions of `needles` in `text`; all must be present and in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
  // Each search starts just past the previous match, so the needles must appear in sequence and
  // cannot overlap. For text "ab" and needles "ab", "b", the second search starts at 2 and fails.
  // A failing ASSERT_NE ends only this helper, and the calling test goes on.
  std::size_t at = 0;
  for (const auto& needle : needles) {
    auto found = text.find(needle, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << needle << "\n" << text;
    at = found + needle.size();
  }
}

class ServiceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    test::install_fake_children(bin, /*copy=*/true);
    // The service program runs from bin, the same directory as the children that later tests
    // delete to cause missing-binary errors, as the message naming bin/Waypost shows.
    fs::copy_file(test::binary_dir() / "service" / "orvane_center_service", bin / "orvane_center_service");
    // The log store's place is taken by the index API stand-in.
    fs::remove(bin / "quickwit");
    // The replacement script execs the fake log store on the fixture's quickwit port and has it
    // record into created.yaml the index body it is given. The first test compares that body with
    // the index template.
    write_file(bin / "quickwit", "#!/bin/sh\nexec '" + (test::fakes_dir() / "fake_log_store").string() + "' --port " +
                                     std::to_string(ports.quickwit) + " --create-record '" + created.string() + "'\n");
    // owner_all sets the execute bit on the written script. Without it the script could not be
    // run.
    fs::permissions(bin / "quickwit", fs::perms::owner_all);
    fs::create_directories(home);
    // Both templates are placed in home, where the program also writes quickwit_config.yaml, which
    // the first test checks for the listen port.
    fs::copy_file(test::source_dir() / "install" / "quickwit_config_template.yaml", home / "quickwit_config_template.yaml");
    fs::copy_file(test::source_dir() / "install" / "quickwit_index_config.yaml", home / "quickwit_index_config.yaml");
    // The "30" passed here appears as the 30-day retention period in the created index body.
    write_file(config, test::supervisor_config_yaml(home, ports, "30"));
  }

  void start(std::vector<std::string> args, std::optional<std::string> notify_socket = std::nullopt) {
    // ProgramData sets the data directory to root/pd, which is why data is root/pd/Orvane Center.
    // FAKE_CHILD_EVENTS tells the fake children where to append their "started" lines.
    child = std::make_unique<test::Process>(test::ProcessOptions{
        .program = bin / "orvane_center_service",
        .args = std::move(args),
        .env = {{"ProgramData", (root / "pd").string()},
                {"NOTIFY_SOCKET", notify_socket},
                {"SPDLOG_LEVEL", "info"},
                {"FAKE_CHILD_EVENTS", events.string()}},
        .working_dir = root.path()});
  }

  int finish() {
    // If the program is still running after 60 seconds, the result is empty. The test then fails,
    // and -1 is returned so that the exit-code comparison fails too.
    auto code = child->wait_exit(60s);
    EXPECT_TRUE(code);
    return code.value_or(-1);
  }
  std::string output() { return child->stderr_text(); }

  // Returns empty until the program has created the log, so polling before start-up simply finds
  // no match.
  std::string daemon_log() { return read_if_present(data / "logs" / "daemon.log"); }
  bool started_all() { return daemon_log().find("All services started successfully") != std::string::npos; }

  TempDir root;
  fs::path bin = root / "bin";
  fs::path home = root / "home";
  fs::path data = root / "pd" / "Orvane Center";
  fs::path config = root / "orvane-center.yaml";
  fs::path events = root / "events.txt";
  fs::path created = root / "created.yaml";
  // Ports are chosen once per fixture, so the restart in KilledSupervisorLeavesNoChild reuses
  // exactly the same ones.
  test::SupervisorPorts ports = test::free_ports();
  std::unique_ptr<test::Process> child;
};

TEST_F(ServiceProgram, ConsoleRunStartsInOrderCreatesIndexAndStopsOnCtrlC) {
  start({"--console", "--config", config.string()});
  ASSERT_TRUE(eventually([&] { return started_all(); })) << output();
  // Only the three configured children write events. The quickwit entry is the replacement script,
  // which writes none.
  EXPECT_EQ(read_file(events), "Gatehouse started\nPasskeep started\nWaypost started\n");
  auto body = read_if_present(created);
  EXPECT_TRUE(body.starts_with(read_file(home / "quickwit_index_config.yaml"))) << body;
  // The index URI is rooted in the data directory under ProgramData, not in home.
  EXPECT_NE(body.find("\nindex_uri: file://" + data.string() + "/data/logstorage/indexes/orvane\n"), std::string::npos);
  EXPECT_TRUE(body.ends_with("\nretention:\n  period: 30 days\n  schedule: daily\n")) << body;
  EXPECT_NE(read_file(home / "quickwit_config.yaml").find("listen_port: " + std::to_string(ports.quickwit)),
            std::string::npos);

  // SIGINT is what the console treats as Ctrl+C.
  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  EXPECT_EQ(finish(), 0);
  auto out = output();
  expect_in_order(out, {"[DEBUG] Console mode, config: " + config.string(), "[DEBUG] Config file exists: true",
                        "[DEBUG] Loading config...", "[DEBUG] Config loaded successfully",
                        "[DEBUG]   home_directory: " + home.string(), "[DEBUG] Creating supervisor...",
                        "[DEBUG] Starting services...", "[DEBUG] Spawning quickwit binary=",
                        "[DEBUG] Ctrl+C received, shutting down..."});
  // Shutdown runs in the reverse of start order, and Waypost is logged as ended by signal 9, so
  // the stop sequence killed it.
  expect_in_order(daemon_log(), {"INFO orvane_center_service: orvane-service starting (config: " + config.string() + ")",
                                 "Quickwit index created successfully", "Ctrl+C received",
                                 "Stopping Waypost (PID: Some(", "Waypost exited: signal: 9",
                                 "Stopping Passkeep", "Stopping Gatehouse", "Stopping quickwit",
                                 "All services stopped", "orvane-service stopped"});
  // Each crash.log entry starts with a bracketed prefix and records the config path followed by
  // the argument list.
  auto crash = read_file(data / "crash.log");
  EXPECT_NE(crash.find("] orvane-service starting (config: " + config.string() + ", args: [\""), std::string::npos)
      << crash;
}

// The process ids of the children the supervisor reported as spawned.
std::vector<pid_t> spawned_pids(const std::string& daemon_log) {
  std::vector<pid_t> pids;
  const std::string mark = "(PID: Some(";
  // For each "Spawned " line, this finds the next "(PID: Some(" after it, and std::stol reads the
  // digits up to the closing parenthesis. For "Spawned Gatehouse (PID: Some(4242))" it yields
  // 4242. Searching again from at + 1 moves on to the following line.
  for (auto at = daemon_log.find("Spawned "); at != std::string::npos; at = daemon_log.find("Spawned ", at + 1)) {
    auto open = daemon_log.find(mark, at);
    if (open != std::string::npos) pids.push_back(static_cast<pid_t>(std::stol(daemon_log.substr(open + mark.size()))));
  }
  return pids;
}

// Signal 0 only probes. ESRCH means no such process exists, and any other failure, such as EPERM,
// does not count as gone.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Every way a console is told to end stops the children in reverse order
// before the supervisor exits; none is left running.
TEST_F(ServiceProgram, ConsoleStopSignalsShutDownInOrderAndLeaveNoChild) {
  // Each signal gets a fresh run in the same fixture. daemon.log is removed first so that the
  // process ids and the order are read from this run only.
  for (int signo : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signo));
    fs::remove(data / "logs" / "daemon.log");
    start({"--console", "--config", config.string()});
    ASSERT_TRUE(eventually([&] { return started_all(); })) << output();
    auto pids = spawned_pids(daemon_log());
    // Four spawned processes: the three configured children and the log store.
    ASSERT_EQ(pids.size(), 4u) << daemon_log();

    ASSERT_EQ(::kill(child->pid(), signo), 0);
    EXPECT_EQ(finish(), 0);
    // All three signals take the same path as Ctrl+C, as the shared message shows.
    EXPECT_NE(output().find("[DEBUG] Ctrl+C received, shutting down..."), std::string::npos) << output();
    expect_in_order(daemon_log(), {"Ctrl+C received", "Stopping Waypost", "Stopping Passkeep", "Stopping Gatehouse",
                                   "Stopping quickwit", "All services stopped", "orvane-service stopped"});
    for (pid_t pid : pids) EXPECT_TRUE(process_gone(pid)) << "child " << pid << " still running";
  }
}

// A supervisor that is killed outright takes its children with it, so that
// the next start finds the ports free.
TEST_F(ServiceProgram, KilledSupervisorLeavesNoChild) {
  start({"--console", "--config", config.string()});
  ASSERT_TRUE(eventually([&] { return started_all(); })) << output();
  auto pids = spawned_pids(daemon_log());
  ASSERT_EQ(pids.size(), 4u) << daemon_log();
  // Declared after pids, which it refers to, so it is destroyed before them. process_exists avoids
  // signalling a pid that has already ended.
  struct Stop {  // whatever the outcome, nothing of this test keeps running
    const std::vector<pid_t>& pids;
    ~Stop() {
      for (pid_t pid : pids) {
        if (platform::process_exists(static_cast<std::uint32_t>(pid))) ::kill(pid, SIGKILL);
      }
    }
  } stop{pids};

  // After SIGKILL the supervisor runs no stop sequence, so the children must end without the
  // logged stopping steps.
  child->signal(SIGKILL);
  (void)finish();
  for (pid_t pid : pids) {
    EXPECT_TRUE(eventually([&] { return !platform::process_exists(static_cast<std::uint32_t>(pid)); }))
        << "child " << pid << " still running";
  }
  // A new start comes up on the same ports.
  start({"--console", "--config", config.string()});
  // daemon.log is not removed before the restart, so the first run's line is still there. Only a
  // second occurrence shows that the new start succeeded.
  auto started_twice = [&] {
    const std::string log = daemon_log();
    const std::string mark = "All services started successfully";
    const auto first = log.find(mark);
    return first != std::string::npos && log.find(mark, first + 1) != std::string::npos;
  };
  ASSERT_TRUE(eventually(started_twice)) << output();
  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  EXPECT_EQ(finish(), 0);
}

TEST_F(ServiceProgram, ChildPortAlreadyTakenIsAStartFailure) {
  // A listener already holding the gatehouse port makes the start fail before any configured child
  // is spawned. The 4 is the listen backlog.
  int taken = test::listen_on_loopback(ports.gatehouse, 4);
  ASSERT_GE(taken, 0);
  start({"--console", "--config", config.string()});
  EXPECT_EQ(finish(), 1);
  ::close(taken);
  auto text = "Gatehouse cannot start: port " + std::to_string(ports.gatehouse) + " is already in use by another process";
  expect_in_order(output(), {"[ERROR] " + text, "[ERROR] Supervisor error: " + text});
  EXPECT_EQ(output().find("[DEBUG] Gatehouse is healthy"), std::string::npos);
  // Only quickwit, which starts before the configured children, has to be stopped after this
  // failure.
  expect_in_order(daemon_log(), {"ERROR orvane_center_service: " + text, "Stopping quickwit", "All services stopped"});
  EXPECT_FALSE(fs::exists(events));  // no configured child was started
}

TEST_F(ServiceProgram, MissingChildBinaryStopsStartedOnesAndExitsWithOne) {
  // Waypost is last in start order, so removing it lets Gatehouse and Passkeep start, and the
  // failure then has two started children to stop.
  fs::remove(bin / "Waypost");
  start({"--console", "--config", config.string()});
  EXPECT_EQ(finish(), 1);
  auto missing = "Waypost binary not found: " + (bin / "Waypost").string();
  expect_in_order(output(), {"[ERROR] " + missing, "[ERROR] Supervisor error: " + missing});
  auto log = daemon_log();
  expect_in_order(log, {"Supervisor error: " + missing, "Stopping Passkeep", "Stopping Gatehouse", "Stopping quickwit",
                        "All services stopped"});
  // A start failure ends without the final "orvane-service stopped" line, unlike a stop by signal.
  EXPECT_EQ(log.find("orvane-service stopped"), std::string::npos);
}

TEST_F(ServiceProgram, ConfigFailureInConsoleExitsWithOne) {
  // A configuration holding only a home directory fails to load, so no child is ever started.
  write_file(config, "Directory:\n  HomeDirectory: x\n");
  start({"--console", "--config", config.string()});
  EXPECT_EQ(finish(), 1);
  EXPECT_NE(output().find("[ERROR] Failed to load config: "), std::string::npos);
  EXPECT_FALSE(fs::exists(events));
}

TEST_F(ServiceProgram, WithoutServiceManagerExplainsAndExitsWithOne) {
  // Without --console and without NOTIFY_SOCKET, the program tries to run as a service, fails, and
  // tells the user to use the console flag.
  start({"--config", config.string()});
  EXPECT_EQ(finish(), 1);
  expect_in_order(output(), {"Failed to start as Windows service: ",
                                      "\nUse --console flag to run as a console application for debugging.\n"});
  EXPECT_NE(read_file(data / "crash.log").find("] Service error: "), std::string::npos);
  EXPECT_FALSE(fs::exists(events));
}

// A datagram socket standing in for the service manager.
class NotifySocket {
 public:
  // snprintf cuts a path longer than sun_path instead of overflowing it. bind creates the socket
  // file at that path inside the fixture's temporary root.
  explicit NotifySocket(fs::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind failed";
    // A 30-second receive timeout keeps next() from blocking forever when no datagram arrives.
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~NotifySocket() { ::close(fd_); }
  std::string next() {
    char buffer[4096];
    // Each recv reads one whole datagram. A timeout or an error gives "<nothing>", which matches
    // no expected message.
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("<nothing>");
  }

 private:
  fs::path path_;
  int fd_;
};

TEST_F(ServiceProgram, ServiceModeReportsRunningStopPendingStopped) {
  NotifySocket manager(root / "notify");
  start({"--config", config.string()}, (root / "notify").string());
  EXPECT_EQ(manager.next(), "READY=1\nSTATUS=Running");
  ASSERT_TRUE(eventually([&] { return started_all(); })) << output();
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  // The stop notice asks for 30000000 microseconds (30 seconds) more. "Stopped" follows only after
  // the children have been stopped.
  EXPECT_EQ(manager.next(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=30000000\nSTATUS=StopPending");
  EXPECT_EQ(manager.next(), "STATUS=Stopped");
  EXPECT_EQ(finish(), 0);
  expect_in_order(daemon_log(), {"Service stop requested", "Stopping Waypost", "Stopping quickwit",
                                 "All services stopped", "orvane-service stopped"});
}

// In service mode a run failure still reports Running first, then the stop sequence, and the last
// status carries EXIT_STATUS=1.
TEST_F(ServiceProgram, ServiceModeReportsFailedRunAsFailure) {
  NotifySocket manager(root / "notify");
  fs::remove(bin / "Passkeep");
  start({"--config", config.string()}, (root / "notify").string());
  EXPECT_EQ(manager.next(), "READY=1\nSTATUS=Running");
  EXPECT_EQ(manager.next(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=30000000\nSTATUS=StopPending");
  EXPECT_EQ(manager.next(), "EXIT_STATUS=1\nSTATUS=Stopped");
  EXPECT_EQ(finish(), 1);
  expect_in_order(daemon_log(), {"Supervisor error: Passkeep binary not found", "Stopping Gatehouse",
                                 "Stopping quickwit", "orvane-service stopped"});
}

TEST_F(ServiceProgram, ServiceModeConfigFailureStopsWithFailure) {
  // An empty configuration fails to load after READY, so the manager sees Running and then a
  // failed Stopped, with no StopPending in between.
  write_file(config, "");
  NotifySocket manager(root / "notify");
  start({"--config", config.string()}, (root / "notify").string());
  EXPECT_EQ(manager.next(), "READY=1\nSTATUS=Running");
  EXPECT_EQ(manager.next(), "EXIT_STATUS=1\nSTATUS=Stopped");
  EXPECT_EQ(finish(), 1);
  expect_in_order(daemon_log(), {"ERROR orvane_center_service: Failed to load config: ",
                                 "ERROR orvane_center_service: Service failed: Error { message: "});
  EXPECT_FALSE(fs::exists(events));
}

}  // namespace
