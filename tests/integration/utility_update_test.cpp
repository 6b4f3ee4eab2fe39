// The management utility's update commands and update routes, end to end:
// the program against the update server stand-in, with an installer stand-in.
// Every test runs a copy of the program in a folder of its own, since an
// installation moves the running program aside.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "integration/utility_program.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/raw_connection.h"
#include "support/update_server.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Client;
using test::UpdateServerStandIn;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string PROGRAM_NAME = "orvane_center_utility";
const std::string OFFER = "Current version: 1.2.1\nVersion 1.3.0 is available.\nRun 'update-apply' to install it.\n";
const std::string QUESTION =
    "Back up the database and configuration before updating the Center.\n"
    "Install version 1.3.0 now? The Portal and authentication will be unavailable during the update. [y/N] ";

// A package of several transfer chunks.
std::string package_bytes(std::size_t size = 200'000) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
  return out;
}

class UtilityUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(test::PROGRAM, program_);
    inst_.program = program_;
    original_digest_ = digest(program_);
    set_installer({});
  }

  // The copy's environment: the update server stand-in, the data folder and the installer stand-in.
  std::map<std::string, std::optional<std::string>> environment() const {
    auto env = server_.environment();
    env["ProgramData"] = data_.path().string();
    env["ORVANE_INSTALLER_PROGRAM"] = (bin_ / "installer.sh").string();
    return env;
  }

  void set_installer(test::InstallerBehaviour behaviour) {
    fs::remove(bin_ / "installer-args");
    fs::remove(bin_ / "release");
    fs::remove(bin_ / "installer-ended");
    test::write_installer_stand_in(bin_.path(), program_, behaviour);
  }
  void release_installer() { test::write_file(bin_ / "release", ""); }
  std::string installer_args() const {
    return fs::exists(bin_ / "installer-args") ? test::read_file(bin_ / "installer-args") : "";
  }
  std::string expected_installer_args() const {
    return "/i\n" + (download_dir() / "orvane-center-1.3.0.msi").string() + "\n/passive\n/norestart\n";
  }

  // Runs the copy with `args` and `input` as its standard input; its exit code (nullopt when it hangs).
  std::optional<int> run(std::vector<std::string> args, const std::string& input = "") {
    test::write_file(inst_.temp / "input", input);
    auto env = environment();
    env["TEMP"] = inst_.temp.path().string();
    last_ = std::make_unique<test::Process>(test::ProcessOptions{.program = program_,
                                                                 .args = std::move(args),
                                                                 .env = std::move(env),
                                                                 .working_dir = inst_.home.path(),
                                                                 .stdin_path = inst_.temp / "input"});
    return last_->wait_exit(30s);
  }

  static std::string digest(const fs::path& file) { return crypto::sha256_hex(test::read_file(file)); }
  bool program_is_the_original() const { return fs::exists(program_) && digest(program_) == original_digest_; }

  fs::path download_dir() const { return data_ / "Orvane Center" / "updates"; }
  std::vector<std::string> downloads() const { return names_in(download_dir()); }
  // The files beside the program named after it (set-aside copies).
  std::vector<std::string> set_aside_files() const {
    std::vector<std::string> out;
    for (const auto& name : names_in(bin_.path()))
      if (name.starts_with(PROGRAM_NAME + ".")) out.push_back(name);
    return out;
  }
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Whether any request asked for the package.
  bool package_requested() const {
    for (const auto& line : server_.requests())
      if (line.starts_with(UpdateServerStandIn::PACKAGE_PATH)) return true;
    return false;
  }

  UpdateServerStandIn server_;
  test::TempDir data_;
  test::TempDir bin_;
  test::Installation inst_;
  fs::path program_ = bin_ / PROGRAM_NAME;
  std::string original_digest_;
  std::unique_ptr<test::Process> last_;
};

TEST_F(UtilityUpdate, CommandsPrintTheReportOfTheCheck) {
  const std::string manifest_url = UpdateServerStandIn::url(UpdateServerStandIn::MANIFEST_PATH);
  struct Case {
    std::string name;
    std::function<void(UpdateServerStandIn&)> publish;
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  };
  const std::string package = package_bytes(1000);
  const std::vector<Case> cases = {
      {"security release with notes",
       [&](auto& s) { s.publish("1.3.0", package, {}, {}, true, UpdateServerStandIn::url("/notes/1.3.0")); },
       {"update-check"},
       0,
       "Current version: 1.2.1\nVersion 1.3.0 is available (security update).\n"
       "Release notes: https://updates.orvane.test/notes/1.3.0\nRun 'update-apply' to install it.\n",
       ""},
      {"release without notes", [&](auto& s) { s.publish("1.3.0", package); }, {"update-check"}, 0, OFFER, ""},
      {"notes off the update host are not shown",
       [&](auto& s) { s.publish("1.3.0", package, {}, {}, false, "http://updates.orvane.test/notes"); },
       {"update-check"},
       0,
       OFFER,
       ""},
      {"the same version", [&](auto& s) { s.publish("1.2.1", package); }, {"update-check"}, 0,
       "Current version: 1.2.1\nThis is the latest version.\n", ""},
      {"product not listed",
       [](auto& s) { s.put(UpdateServerStandIn::MANIFEST_PATH, R"({"format":1,"products":{}})"); },
       {"update-check"},
       0,
       "Current version: 1.2.1\nThis is the latest version.\n",
       ""},
      {"no manifest", [](auto& s) { s.remove(UpdateServerStandIn::MANIFEST_PATH); }, {"update-check"}, 1,
       "Current version: 1.2.1\n", "Update check failed: " + manifest_url + " returned 404 Not Found\n"},
      {"redirect not followed",
       [&](auto& s) {
         s.publish("1.3.0", package);
         s.put_rule(UpdateServerStandIn::MANIFEST_PATH, "status", "302");
       },
       {"update-check"},
       1,
       "Current version: 1.2.1\n",
       "Update check failed: " + manifest_url + " returned 302 Found\n"},
      {"unsupported format",
       [](auto& s) { s.put(UpdateServerStandIn::MANIFEST_PATH, R"({"format":2,"products":{}})"); },
       {"update-check"},
       1,
       "Current version: 1.2.1\n",
       "Update check failed: unsupported manifest format 2\n"},
      // update-apply reports the same check and asks nothing when there is nothing to install.
      {"apply when current", [&](auto& s) { s.publish("1.2.0", package); }, {"update-apply"}, 0,
       "Current version: 1.2.1\nThis is the latest version.\n", ""},
      {"apply when the check fails", [](auto& s) { s.remove(UpdateServerStandIn::MANIFEST_PATH); },
       {"update-apply", "--yes"}, 1, "Current version: 1.2.1\n",
       "Update check failed: " + manifest_url + " returned 404 Not Found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish(server_);
    EXPECT_EQ(run(c.args), c.exit_code);
    EXPECT_EQ(last_->stdout_text(), c.out);
    EXPECT_EQ(last_->stderr_text(), c.err);
    server_.remove(UpdateServerStandIn::MANIFEST_PATH + std::string(".status"));
  }
  EXPECT_FALSE(package_requested());
  EXPECT_THAT(downloads(), IsEmpty());
  EXPECT_TRUE(program_is_the_original());
  // Every request names the utility and its version.
  for (const auto& line : server_.requests()) {
    EXPECT_EQ(line, std::string(UpdateServerStandIn::MANIFEST_PATH) + " center-utility/1.2.1");
  }
}

TEST_F(UtilityUpdate, AFailedDownloadLeavesNoPackageAndNoSetAsideCopy) {
  const std::string package = package_bytes();
  struct Case {
    std::string name;
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> size;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong digest", crypto::sha256_hex(package + "x"), {}, "the installer does not match the SHA-256 in the manifest"},
      {"longer than announced", {}, package.size() - 1, "the installer is larger than the manifest says"},
      {"shorter than announced", {}, package.size() + 1, "the installer is smaller than the manifest says"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.publish("1.3.0", package, c.sha256, c.size);
    EXPECT_EQ(run({"update-apply", "--yes"}), 1);
    EXPECT_EQ(last_->stdout_text(), OFFER + "Downloading and verifying version 1.3.0...\n");
    EXPECT_EQ(last_->stderr_text(), "Update failed: " + c.error + "\n");
    EXPECT_TRUE(package_requested());
    EXPECT_THAT(downloads(), IsEmpty());
    EXPECT_THAT(set_aside_files(), IsEmpty());
    EXPECT_TRUE(program_is_the_original());
    EXPECT_EQ(installer_args(), "") << "the installer never ran";
  }
}

TEST_F(UtilityUpdate, UpdateApplyAsksBeforeInstalling) {
  server_.publish("1.3.0", package_bytes());
  // Anything but yes, y or Y declines, also no answer at all.
  for (const std::string answer : {"n\n", "\n", "YES\n", "Yes\n", "ye\n", ""}) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(run({"update-apply"}, answer), 0);
    EXPECT_EQ(last_->stdout_text(), OFFER + QUESTION + "Cancelled.\n");
    EXPECT_EQ(last_->stderr_text(), "");
  }
  EXPECT_FALSE(package_requested());
  EXPECT_THAT(downloads(), IsEmpty());
  EXPECT_TRUE(program_is_the_original());

  struct Case {
    std::string answer;
    test::InstallerBehaviour installer;
    int exit_code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"y\n", {.code = 0}, 0, ""},
      {"  yes \n", {.code = 0}, 0, ""},
      {"Y", {.code = 3}, 1, "Update failed: the installer exited with code 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    set_installer(c.installer);
    EXPECT_EQ(run({"update-apply"}, c.answer), c.exit_code);
    EXPECT_EQ(last_->stdout_text(), OFFER + QUESTION +
                                        "Downloading and verifying version 1.3.0...\n"
                                        "The installer for version 1.3.0 has been started.\n");
    EXPECT_EQ(last_->stderr_text(), c.err);
    EXPECT_EQ(installer_args(), expected_installer_args());
    EXPECT_EQ(test::read_file(bin_ / "installer-saw-program"), "present\n") << "the program stays in place";
    // The installer left no program: the command put it back before it ended.
    EXPECT_TRUE(program_is_the_original());
    EXPECT_THAT(set_aside_files(), IsEmpty());
    EXPECT_THAT(downloads(), ElementsAre("orvane-center-1.3.0.msi"));
  }
}

TEST_F(UtilityUpdate, AnInstallerThatWritesANewProgramKeepsIt) {
  server_.publish("1.3.0", package_bytes());
  set_installer({.code = 0, .writes_program = true});
  EXPECT_EQ(run({"update-apply", "--yes"}), 0);
  EXPECT_EQ(last_->stdout_text(), OFFER +
                                      "Downloading and verifying version 1.3.0...\n"
                                      "The installer for version 1.3.0 has been started.\n");
  EXPECT_EQ(last_->stderr_text(), "");
  EXPECT_EQ(test::read_file(program_), "new program");
  EXPECT_THAT(set_aside_files(), ElementsAre(PROGRAM_NAME + ".old"));
  EXPECT_EQ(digest(bin_ / (PROGRAM_NAME + ".old")), original_digest_);
}

TEST_F(UtilityUpdate, EveryStartRemovesTheSetAsideCopies) {
  server_.publish("1.2.1", package_bytes(10));
  for (const std::string name : {".old", ".7.old", ".99.old", ".backup.old", ".old.txt", ".100.old"})
    test::write_file(bin_ / (PROGRAM_NAME + name), "earlier");
  test::write_file(bin_ / "other.old", "earlier");
  EXPECT_EQ(run({"update-check"}), 0);
  EXPECT_THAT(set_aside_files(), ElementsAre(PROGRAM_NAME + ".100.old", PROGRAM_NAME + ".backup.old",
                                             PROGRAM_NAME + ".old.txt"));
  EXPECT_TRUE(fs::exists(bin_ / "other.old"));
}

// The copy in `serve` mode with a known session token.
class UtilityUpdateServer : public UtilityUpdate {
 protected:
  void start(std::vector<std::string> extra = {}) {
    const std::string token = crypto::random_hex(32).value();
    extra.insert(extra.end(), {"--token-file", inst_.token_file(token).string()});
    serve_ = inst_.serve(extra, environment());
    auto port = test::wait_serving(*serve_);
    ASSERT_TRUE(port) << serve_->stderr_text();
    client_ = Client{*port, "orvane_utility_token=" + token};
  }

  // Starts the server and an installation of 1.3.0 with an installer that
  // behaves as given; returns once the installer runs.
  void start_installing(test::InstallerBehaviour installer) {
    server_.publish("1.3.0", package_bytes());
    set_installer(installer);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(apply("1.3.0").status, 200u);
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(bin_ / "installer-saw-program"); }, 20s));
  }

  std::string status() const { return client_.get("/api/update/status").body; }
  http::ClientResponse apply(const std::string& version) const {
    return client_.call("POST", "/api/update/apply", {{"Content-Type", "application/json"}},
                        nlohmann::json{{"version", version}}.dump());
  }
  // Waits until the install status leaves "installing"; the status then.
  std::string settled_status() const {
    std::string last;
    test::wait_until(
        [&] {
          last = status();
          return last.find("\"installing\"") == std::string::npos;
        },
        20s);
    return last;
  }

  // Waits until the server refuses connections; false when it still accepts them.
  bool no_longer_accepting() const {
    return test::wait_until(
        [&] {
          try {
            test::RawConnection probe(client_.port);
            return false;
          } catch (const std::runtime_error&) {
            return true;
          }
        },
        10s);
  }

  std::unique_ptr<test::Process> serve_;
  Client client_{0};
};

const std::string REFUSED_AS_RUNNING = R"({"success":false,"error":"an update is already in progress"})";

TEST_F(UtilityUpdateServer, TheApiInstallsAndReportsTheInstallerOutcome) {
  server_.publish("1.3.0", package_bytes());
  set_installer({.code = 3, .waits = true});
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(status(), R"({"state":"idle","version":null,"error":null,"reboot_required":false})");
  auto check = client_.get("/api/update/check");
  EXPECT_EQ(check.status, 200u);
  EXPECT_EQ(check.body,
            R"({"current_version":"1.2.1","latest_version":"1.3.0","update_available":true,"security":false,)"
            R"("notes_url":null,"package_size":200000,"error":null,)"
            R"("install":{"state":"idle","version":null,"error":null,"reboot_required":false}})");

  // A failing installer: the program is kept aside while it runs and in place
  // all the time; the copy aside goes once it ended.
  auto started = apply("1.3.0");
  EXPECT_EQ(started.status, 200u);
  EXPECT_EQ(started.body, R"({"success":true,"message":"The installer for version 1.3.0 has been started"})");
  EXPECT_EQ(status(), R"({"state":"installing","version":"1.3.0","error":null,"reboot_required":false})");
  EXPECT_TRUE(program_is_the_original());
  EXPECT_THAT(set_aside_files(), ElementsAre(PROGRAM_NAME + ".old"));
  auto second = apply("1.3.0");
  EXPECT_EQ(second.status, 500u);
  EXPECT_EQ(second.body, REFUSED_AS_RUNNING);
  release_installer();
  EXPECT_EQ(settled_status(),
            R"({"state":"failed","version":"1.3.0","error":"the installer exited with code 3","reboot_required":false})");
  EXPECT_TRUE(program_is_the_original());
  EXPECT_THAT(set_aside_files(), IsEmpty());
  EXPECT_EQ(installer_args(), expected_installer_args());

  // After the failure a new apply is accepted: one for an old version fails on
  // its own text, and the next one installs.
  auto stale = apply("1.2.9");
  EXPECT_EQ(stale.status, 500u);
  EXPECT_EQ(stale.body,
            R"({"success":false,"error":"the available version changed to 1.3.0; check for updates again"})");
  set_installer({.code = 0, .removes_program = true});
  auto retried = apply("1.3.0");
  EXPECT_EQ(retried.status, 200u) << retried.body;
  EXPECT_EQ(settled_status(), R"({"state":"installed","version":"1.3.0","error":null,"reboot_required":false})");
  EXPECT_TRUE(program_is_the_original()) << "the installer left no program: it is put back";
  EXPECT_THAT(set_aside_files(), IsEmpty());

  // Once installed, this process installs nothing more; its check shows the outcome.
  auto after = apply("1.3.0");
  EXPECT_EQ(after.status, 500u);
  EXPECT_EQ(after.body, REFUSED_AS_RUNNING);
  auto report = nlohmann::json::parse(client_.get("/api/update/check").body);
  EXPECT_EQ(report["install"], nlohmann::json::parse(status()));

  serve_->signal(SIGTERM);
  EXPECT_EQ(serve_->wait_exit(20s), 0) << serve_->stderr_text();
}

// Sends GET `target` (or `method` with a JSON `body`) with the client's
// cookie on a thread of its own; the reply, or the failure once the server
// goes away.
std::future<Result<http::ClientResponse>> send_in_background(const Client& client, const std::string& target,
                                                             const std::string& method = "GET",
                                                             const std::string& body = "") {
  http::HeaderList headers = {{"Cookie", client.cookie}};
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return std::async(std::launch::async, [client, target, method, body, headers] {
    return http::send({.method = method,
                       .url = "http://127.0.0.1:" + std::to_string(client.port) + target,
                       .headers = headers,
                       .body = body,
                       .timeout = std::chrono::minutes(2)});
  });
}

TEST_F(UtilityUpdateServer, OtherRoutesAreAnsweredWhileUpdateChecksWait) {
  server_.publish("1.3.0", package_bytes(1000));
  server_.put_rule(UpdateServerStandIn::MANIFEST_PATH, "silent");
  ASSERT_NO_FATAL_FAILURE(start());
  // More waiting checks than the server has workers.
  const std::size_t checks = std::thread::hardware_concurrency() + 2;
  std::vector<std::future<Result<http::ClientResponse>>> waiting;
  for (std::size_t i = 0; i < checks; ++i) waiting.push_back(send_in_background(client_, "/api/update/check"));
  ASSERT_TRUE(test::wait_until([&] { return server_.requests().size() == checks; }, 20s));

  for (const std::string target : {"/api/status", "/api/version", "/api/update/status", "/"}) {
    EXPECT_EQ(client_.get(target).status, 200u) << target;
  }
  serve_->signal(SIGKILL);  // the checks' connections end with it
  serve_->wait_exit(20s);
  for (auto& w : waiting) w.wait();
}

TEST_F(UtilityUpdateServer, ASignalStopsTheServerAtOnceAndGivesUpAWaitingCheck) {
  server_.publish("1.3.0", package_bytes(1000));
  server_.put_rule(UpdateServerStandIn::MANIFEST_PATH, "silent");
  ASSERT_NO_FATAL_FAILURE(start());
  auto busy = send_in_background(client_, "/api/update/check");
  ASSERT_TRUE(test::wait_until([&] { return server_.requests().size() == 1; }, 20s));

  serve_->signal(SIGTERM);
  EXPECT_TRUE(no_longer_accepting());
  // The stop gives the check's wait for its head (30 s) up; the process waits for nothing beyond the grace.
  EXPECT_EQ(serve_->wait_exit(25s), 0) << serve_->stderr_text();
  busy.wait();
}

// A stop during a download gives the download up at once: the process ends,
// the partial package is removed, no installer runs, and the installation's
// request gets its failure when it is still there to read it.
TEST_F(UtilityUpdateServer, AStopDuringADownloadEndsTheProcessWithoutInstalling) {
  // One byte a second: the download would take more than a day.
  server_.publish("1.3.0", package_bytes(100'000));
  server_.put_rule(UpdateServerStandIn::PACKAGE_PATH, "slow", "1000");
  struct Case {
    std::string name;
    bool watched_parent;
    std::function<void(test::Process* parent)> stop;
    bool answer_sent;  // the failure is answered before the process ends
  };
  const std::vector<Case> cases = {
      {"SIGTERM", false, [this](auto*) { serve_->signal(SIGTERM); }, true},
      {"SIGINT", false, [this](auto*) { serve_->signal(SIGINT); }, true},
      {"shutdown route", false,
       [this](auto*) {
         auto answer = client_.call("POST", "/api/shutdown", {}, "");
         EXPECT_EQ(answer.status, 200u);
         EXPECT_EQ(answer.body, R"({"success":true,"message":"Shutting down"})");
       },
       false},
      {"parent ended", true, [](test::Process* parent) { parent->signal(SIGKILL); }, false},
  };
  const fs::path partial = download_dir() / "orvane-center-1.3.0.msi";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<test::Process> parent;
    std::vector<std::string> extra;
    if (c.watched_parent) {
      parent = std::make_unique<test::Process>(test::ProcessOptions{.program = "/bin/sleep", .args = {"300"}});
      extra = {"--parent-pid", std::to_string(parent->pid())};
    }
    ASSERT_NO_FATAL_FAILURE(start(extra));
    auto applying = send_in_background(client_, "/api/update/apply", "POST", R"({"version":"1.3.0"})");
    // Under way: the package file holds the first byte of the body.
    const bool under_way = test::wait_until([&] { return fs::exists(partial) && fs::file_size(partial) > 0; }, 20s);

    c.stop(parent.get());
    EXPECT_EQ(serve_->wait_exit(20s), 0) << serve_->stderr_text();
    auto reply = applying.get();
    ASSERT_TRUE(under_way);
    if (reply || c.answer_sent) {
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(reply->status, 500u);
      EXPECT_EQ(reply->body,
                R"({"success":false,"error":"the update was cancelled because the utility is stopping"})");
    }
    EXPECT_THAT(downloads(), IsEmpty());
    EXPECT_EQ(installer_args(), "") << "the installer never ran";
    EXPECT_THAT(set_aside_files(), IsEmpty());
    EXPECT_TRUE(program_is_the_original());
  }
}

// While the process waits for a running installer, a second stop signal ends
// it at once; the program stays at its path all the while.
TEST_F(UtilityUpdateServer, ASecondSignalEndsTheWaitForTheInstaller) {
  ASSERT_NO_FATAL_FAILURE(start_installing({.code = 0, .waits = true}));

  serve_->signal(SIGTERM);
  EXPECT_TRUE(no_longer_accepting()) << "the first signal stopped the server";
  EXPECT_TRUE(serve_->running()) << "the installer still runs";
  serve_->signal(SIGTERM);
  EXPECT_EQ(serve_->wait_exit(20s), 128 + SIGTERM);
  EXPECT_TRUE(program_is_the_original());
  EXPECT_FALSE(fs::exists(bin_ / "installer-ended"));
  release_installer();
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(bin_ / "installer-ended"); }, 20s));
}

TEST_F(UtilityUpdateServer, TheProgramIsNotLostWhenTheParentEndsDuringAnInstallation) {
  server_.publish("1.3.0", package_bytes());
  test::Process parent(test::ProcessOptions{.program = "/bin/sleep", .args = {"300"}});
  ASSERT_NO_FATAL_FAILURE(start({"--parent-pid", std::to_string(parent.pid())}));
  set_installer({.code = 0, .waits = true, .removes_program = true});
  EXPECT_EQ(apply("1.3.0").status, 200u);
  ASSERT_TRUE(test::wait_until([&] { return !fs::exists(program_); }, 20s)) << "the installer took the program";

  ::kill(parent.pid(), SIGKILL);
  const std::string gone = "Parent process " + std::to_string(parent.pid()) + " exited, shutting down server.\n";
  ASSERT_TRUE(test::wait_until([&] { return serve_->stderr_text() == gone; }, 20s)) << serve_->stderr_text();
  // The server stays while the installer runs, then leaves with the program back in place.
  EXPECT_EQ(serve_->wait_exit(500ms), std::nullopt);
  release_installer();
  EXPECT_EQ(serve_->wait_exit(20s), 0);
  EXPECT_TRUE(program_is_the_original());
  EXPECT_THAT(set_aside_files(), IsEmpty());
}

// A shutdown request during an installation is answered at once, but the
// server stays until the installer has ended and the program is in place.
TEST_F(UtilityUpdateServer, ShutdownDuringAnInstallationWaitsForTheInstaller) {
  server_.publish("1.3.0", package_bytes());
  set_installer({.code = 3, .waits = true, .removes_program = true});
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(apply("1.3.0").status, 200u);
  ASSERT_TRUE(test::wait_until([&] { return !fs::exists(program_); }, 20s)) << "the installer took the program";
  auto answer = client_.call("POST", "/api/shutdown", {}, "");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"success":true,"message":"Shutting down"})");
  EXPECT_EQ(serve_->wait_exit(500ms), std::nullopt) << "the installer still runs";
  release_installer();
  EXPECT_EQ(serve_->wait_exit(20s), 0) << serve_->stderr_text();
  EXPECT_TRUE(program_is_the_original());
  EXPECT_THAT(set_aside_files(), IsEmpty());
}

// The server ended without a word (kill -9) while the installer runs: the
// program is still at its path when the installer fails, with nobody left to
// put anything back.
TEST_F(UtilityUpdateServer, TheProgramStaysInPlaceWhenTheServerIsKilledDuringAnInstallation) {
  ASSERT_NO_FATAL_FAILURE(start_installing({.code = 3, .waits = true}));
  serve_->signal(SIGKILL);
  serve_->wait_exit(20s);
  EXPECT_TRUE(program_is_the_original());
  release_installer();
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(bin_ / "installer-ended"); }, 20s));
  EXPECT_TRUE(program_is_the_original());
}

}  // namespace
}  // namespace orvane
