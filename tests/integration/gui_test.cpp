// The desktop launcher and its window, run under a virtual X server (Xvfb)
// and watched with xdotool: the hand-over to the elevated `serve` instance,
// the single instance, the window, and the ways the program ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "support/loopback.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/register_db.h"
#include "support/scoped_env.h"
#include "support/x_window.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path PROGRAM = test::binary_dir() / "src/utility/orvane_center_utility";
const fs::path STAND_IN_SERVE = test::fakes_dir() / "fake_elevated_serve";
const std::string TITLE = "Orvane Center Utility";
const std::string ALREADY_RUNNING = "Another instance of Orvane Center Utility is already running.\n";

// One Xvfb for the whole suite, on a display it picks itself.
class VirtualDisplay {
 public:
  static const std::optional<std::string>& name() {
    static VirtualDisplay instance;
    return instance.name_;
  }

 private:
  VirtualDisplay() {
    if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xdotool")) return;
    server_ = std::make_unique<test::Process>(test::ProcessOptions{
        .program = "/usr/bin/Xvfb", .args = {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}});
    std::string out;  // outlives the wait: the match points into it
    std::smatch m;
    test::wait_until(
        [&] {
          out = server_->stdout_text();
          return std::regex_search(out, m, std::regex(R"((\d+)\n)")) || !server_->running();
        },
        20s);
    if (!m.empty()) name_ = ":" + m[1].str();
  }

  std::unique_ptr<test::Process> server_;
  std::optional<std::string> name_;
};

std::string run_xdotool(const std::vector<std::string>& args) {
  auto run = platform::run_captured("/usr/bin/xdotool", args, 10s);
  return run ? run->output : std::string();
}

// The id of the window titled exactly TITLE, once it is mapped; nothing after `limit`.
std::optional<std::string> wait_for_window(std::chrono::milliseconds limit) {
  std::string id;
  test::wait_until(
      [&] {
        std::string out = run_xdotool({"search", "--onlyvisible", "--name", "^" + TITLE + "$"});
        id = out.substr(0, out.find('\n'));
        return !id.empty();
      },
      limit);
  if (id.empty()) return std::nullopt;
  return id;
}

// The number of distinct colours in a rectangle of a window: 1 while the
// rectangle shows nothing but the page's ground.
int colours_in(const std::string& window, int x, int y, int width, int height) {
  auto run = platform::run_captured(
      "/usr/bin/import",
      {"-window", window, "-crop", fmt::format("{}x{}+{}+{}", width, height, x, y), "-format", "%k", "info:-"}, 10s);
  if (!run || run->output.empty()) return 0;
  return std::atoi(run->output.c_str());
}

void click(const std::string& window, int x, int y) {
  run_xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
}

void close_window(const std::string& display, const std::string& id) {
  ASSERT_TRUE(test::request_window_close(display, id));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool port_closed_within(std::uint16_t port, std::chrono::milliseconds limit) {
  return test::wait_until(
      [&] {
        int fd = test::connect_to_loopback(port);
        if (fd < 0) return true;
        ::close(fd);
        return false;
      },
      limit);
}

// A desktop session for one test: the lock directory, the data directory with
// the debug log, the temporary directory for token files, TEMP for the port
// file, and a home for the web view's own files.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // xdotool, run from here, looks at the same display as the launcher.
    if (VirtualDisplay::name()) display_env_.emplace("DISPLAY", VirtualDisplay::name());
    for (const char* dir : {"lock", "data/Orvane Center", "tmp", "temp", "home", "run", "conf"})
      fs::create_directories(root_ / dir);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    std::string text = test::read_file(test::source_dir() / "install/orvane-center.yaml.in");
    text.replace(text.find("@HOME@"), 6, root_.path().string());
    test::write_file(root_ / "conf/orvane.yaml", text);
  }

  std::map<std::string, std::optional<std::string>> environment(std::optional<std::string> elevate) const {
    std::map<std::string, std::optional<std::string>> env = {
        {"DISPLAY", VirtualDisplay::name()},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"ORVANE_LOCK_DIR", (root_ / "lock").string()},
        {"ProgramData", (root_ / "data").string()},
        {"TMPDIR", (root_ / "tmp").string()},
        {"TEMP", (root_ / "temp").string()},
        {"HOME", (root_ / "home").string()},
        {"XDG_RUNTIME_DIR", (root_ / "run").string()},
        {"XDG_DATA_HOME", (root_ / "home/.local/share").string()},
        {"XDG_CACHE_HOME", (root_ / "home/.cache").string()},
        {"XDG_CONFIG_HOME", (root_ / "home/.config").string()},
        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
        {"NO_AT_BRIDGE", "1"},
        {"ORVANE_ELEVATE", std::move(elevate)},
        {"FAKE_SERVE_RECORD", record().string()},
        {"FAKE_SERVE_PAGE", page_.empty() ? std::nullopt : std::optional(page_.string())},
    };
    return env;
  }

  std::unique_ptr<test::Process> launch(std::optional<std::string> elevate,
                                        std::map<std::string, std::optional<std::string>> changes = {}) const {
    auto env = environment(std::move(elevate));
    for (auto& [name, value] : changes) env[name] = value;
    return std::make_unique<test::Process>(test::ProcessOptions{
        .program = PROGRAM, .args = {"--config", "conf/orvane.yaml"}, .env = std::move(env), .working_dir = root_.path()});
  }

  fs::path record() const { return root_ / "serve"; }
  std::string debug_log() const { return test::read_file(root_ / "data/Orvane Center/utility-debug.log"); }
  bool token_files_left() const { return !fs::is_empty(root_ / "tmp"); }

  std::string display() const { return VirtualDisplay::name().value_or(""); }

  test::TempDir root_;
  fs::path page_;
  std::optional<test::ScopedEnv> display_env_;
};

#define REQUIRE_DISPLAY()                                                     \
  do {                                                                        \
    if (!VirtualDisplay::name()) GTEST_SKIP() << "no X server (Xvfb) could be started"; \
  } while (0)

TEST_F(LauncherTest, HandsOverToTheServerOpensTheWindowAndEndsWithIt) {
  REQUIRE_DISPLAY();
  auto launcher = launch(STAND_IN_SERVE.string());
  auto window = wait_for_window(60s);
  ASSERT_TRUE(window) << launcher->stderr_text();

  // The elevated start: this program, the config path as received, the port,
  // our pid and a token file in the temporary directory, since read and gone.
  auto args = lines_of(test::read_file(record().string() + ".args"));
  ASSERT_EQ(args.size(), 10u);
  EXPECT_EQ(fs::path(args[0]), fs::canonical(PROGRAM));
  const std::vector<std::string> fixed = {args[0], "--config", "conf/orvane.yaml", "serve", "--port", args[5],
                                          "--parent-pid", std::to_string(launcher->pid()), "--token-file", args[9]};
  EXPECT_EQ(args, fixed);
  EXPECT_TRUE(std::regex_match(args[9], std::regex(".*/tmp/orvane-utility-[0-9a-f]{64}\\.token"))) << args[9];
  EXPECT_FALSE(token_files_left());
  auto port = static_cast<std::uint16_t>(std::stoi(args[5]));

  // The handshake, then the window's first address with the session token.
  std::string token = lines_of(test::read_file(record().string() + ".token")).at(0);
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
  std::vector<std::string> requests;
  test::wait_until(
      [&] {
        requests = lines_of(test::read_file(record().string() + ".requests"));
        return requests.size() >= 2;
      },
      30s);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_TRUE(std::regex_match(requests[0], std::regex("GET /handshake\\?nonce=[0-9a-f]{64} HTTP/1\\.1")));
  EXPECT_EQ(requests[1], "GET /?token=" + token + " HTTP/1.1");

  std::string geometry = run_xdotool({"getwindowgeometry", *window});
  EXPECT_NE(geometry.find("Geometry: 510x760"), std::string::npos) << geometry;

  // A second start leaves the running one alone.
  auto second = launch(STAND_IN_SERVE.string());
  EXPECT_EQ(second->wait_exit(20s), 0);
  EXPECT_EQ(second->stderr_text(), ALREADY_RUNNING);
  EXPECT_TRUE(launcher->running());

  auto log = debug_log();
  for (const std::string& line : std::vector<std::string>{
           "launch() called, config_path=conf/orvane.yaml", "find_available_port -> " + args[5],
           "start_server_as_admin returned true", "Another instance is already running, exiting"})
    EXPECT_NE(log.find("] " + line + "\n"), std::string::npos) << line << "\n" << log;

  close_window(display(), *window);
  EXPECT_EQ(launcher->wait_exit(20s), 0) << launcher->stderr_text();
  EXPECT_TRUE(port_closed_within(port, 4s));

  // The lock went with the process: a new start gets through.
  auto again = launch("fail");
  EXPECT_EQ(again->wait_exit(20s), 1);
}

TEST_F(LauncherTest, PageNavigatingToTheExitPathEndsTheProgram) {
  REQUIRE_DISPLAY();
  page_ = root_ / "exit.html";
  test::write_file(page_,
                   "<html><head><title>leaving</title></head><body>"
                   "<script>setTimeout(function () { window.location = '/shell-exit?from=page'; }, 300);</script>"
                   "</body></html>");
  auto launcher = launch(STAND_IN_SERVE.string());
  EXPECT_EQ(launcher->wait_exit(60s), 0) << launcher->stderr_text();
  auto requests = test::read_file(record().string() + ".requests");
  EXPECT_EQ(requests.find("/shell-exit"), std::string::npos) << "the navigation must not reach the server";
}

TEST_F(LauncherTest, DeclinedElevationEndsWithoutTokenFileOrWindow) {
  auto launcher = launch("fail");
  EXPECT_EQ(launcher->wait_exit(20s), 1);
  EXPECT_EQ(launcher->stderr_text(), "Failed to start server (user may have cancelled UAC prompt)\n");
  EXPECT_FALSE(token_files_left());
  EXPECT_NE(debug_log().find("] start_server_as_admin returned false (UAC cancelled?)\n"), std::string::npos);
}

TEST_F(LauncherTest, ServerThatNeverListensEndsTheLauncher) {
  // The elevation program ends at once with success but starts nothing.
  auto launcher = launch("/bin/true");
  EXPECT_EQ(launcher->wait_exit(30s), 1);
  EXPECT_TRUE(std::regex_match(launcher->stderr_text(), std::regex("Server did not start on port \\d+ within timeout\n")))
      << launcher->stderr_text();
  EXPECT_FALSE(token_files_left());
}

TEST_F(LauncherTest, WithoutDisplayTheWindowCannotBeBuilt) {
  auto launcher = launch(STAND_IN_SERVE.string(), {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(launcher->wait_exit(30s), 101);
  EXPECT_NE(launcher->stderr_text().find("cannot open display"), std::string::npos) << launcher->stderr_text();
}

TEST_F(LauncherTest, RealServerBehindTheWindowEndsWithIt) {
  REQUIRE_DISPLAY();
  test::create_register_database(root_ / "orvane-center.db");
  auto launcher = launch("");
  auto window = wait_for_window(60s);
  ASSERT_TRUE(window) << launcher->stderr_text();
  // The port file holds the port's digits alone.
  std::optional<std::uint16_t> port;
  test::wait_until(
      [&] {
        fs::path file = root_ / "temp/orvane-utility.port";
        std::string digits = fs::exists(file) ? test::read_file(file) : "";
        if (!digits.empty()) port = static_cast<std::uint16_t>(std::stoi(digits));
        return port.has_value();
      },
      10s);
  ASSERT_TRUE(port);
  EXPECT_FALSE(token_files_left());
  close_window(display(), *window);
  EXPECT_EQ(launcher->wait_exit(20s), 0) << launcher->stderr_text();
  // The server notices within its parent-watch interval.
  EXPECT_TRUE(port_closed_within(*port, 5s));
}

TEST_F(LauncherTest, DecliningTheLicenceLeavesTheProgramThroughTheExitPath) {
  REQUIRE_DISPLAY();
  if (!fs::exists("/usr/bin/import")) GTEST_SKIP() << "ImageMagick's import is needed to see the page";
  test::create_register_database(root_ / "orvane-center.db");
  // The page's stylesheets stay away (no proxy answers), so the licence
  // screen has the plain layout whose buttons sit at the bottom left.
  auto launcher = launch("", {{"http_proxy", "http://127.0.0.1:9"},
                              {"https_proxy", "http://127.0.0.1:9"},
                              {"no_proxy", "127.0.0.1,localhost"}});
  auto window = wait_for_window(60s);
  ASSERT_TRUE(window) << launcher->stderr_text();
  // The licence screen: "Decline" and "I Accept" in the bottom row.
  ASSERT_TRUE(test::wait_until([&] { return colours_in(*window, 20, 689, 200, 16) > 1; }, 60s));
  EXPECT_TRUE(launcher->running());
  click(*window, 57, 697);  // Decline
  // The question "Are you sure ...?" above "Cancel" and "Yes, close".
  ASSERT_TRUE(test::wait_until([&] { return colours_in(*window, 30, 680, 400, 10) > 1; }, 20s));
  click(*window, 105, 697);  // Yes, close
  EXPECT_EQ(launcher->wait_exit(20s), 0) << launcher->stderr_text();
  EXPECT_FALSE(fs::exists(root_ / ".eula_accepted"));
}

}  // namespace
}  // namespace orvane
