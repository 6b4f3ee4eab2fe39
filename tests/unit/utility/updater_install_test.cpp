// Downloading, verifying and installing an update against the HTTPS stand-in,
// with an installer stand-in and a copy of a program to set aside.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "support/process.h"
#include "update_fixture.h"

namespace orvane::utility::updater {
namespace {

namespace fs = std::filesystem;
using Install = UpdateFixture;

// Builds the 1.3.0 release record pointing at the package path on the server. The digest and size
// default to the package's own, so a test overrides only the field it wants wrong.
AvailableUpdate offer(const std::string& package, std::optional<std::string> sha256 = {},
                      std::optional<std::uint64_t> size = {}) {
  return AvailableUpdate{"1.3.0", test::UpdateServerStandIn::url(UpdateFixture::PACKAGE_PATH),
                         sha256.value_or(crypto::sha256_hex(package)), size.value_or(package.size()), std::nullopt,
                         false};
}

// POST /api/update/apply with `body` as JSON.
http::Request apply_request(std::string body) {
  // Builds the request as the apply route receives it, with both path and target set to the route.
  http::Request request;
  request.method = "POST";
  request.path = request.target = "/api/update/apply";
  request.headers.set("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

// Waits until the installation has settled and gives its state.
InstallStatus settled(Updater& updater) {
  // Blocks until any installation under way has ended, so the status read next is final.
  updater.wait_for_installation();
  return updater.install_status();
}

TEST_F(Install, DownloadVerifiesAndKeepsThePackage) {
  const auto package = package_bytes();
  server_->put(PACKAGE_PATH, package);
  // The manifest may give the digest in upper case.
  std::string upper = crypto::sha256_hex(package);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The package is stored under the download folder as a file named after the version.
  auto path = Updater(options()).download_package(offer(package, upper));
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, download_dir() / "orvane-center-1.3.0.msi");
  EXPECT_EQ(test::read_file(*path), package);
  // Only the permission bits are compared: the folder is owner-only (0700) and the file is owner
  // read and write (0600).
  EXPECT_EQ(fs::status(download_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Install, DownloadFailuresLeaveNoFile) {
  const auto package = package_bytes();
  server_->put(PACKAGE_PATH, package);
  struct Case {
    std::string name;
    AvailableUpdate update;
    std::string rule;  // a rule set on the package before the download
    std::string error;
  };
  // Only the two stalls wait for the short limit; every other case ends by the
  // server's answer and gets the fixture's long limit, which a slow TLS
  // handshake on a busy machine never reaches.
  const std::vector<Case> cases = {
      {"wrong digest", offer(package, std::string(64, '0')), "",
       "the installer does not match the SHA-256 in the manifest"},
      {"one byte too long", offer(package, {}, package.size() - 1), "",
       "the installer is larger than the manifest says"},
      {"one byte too short", offer(package, {}, package.size() + 1), "",
       "the installer is smaller than the manifest says"},
      {"not found", offer(package), "status:404", "the installer download returned 404 Not Found"},
      {"redirect", offer(package), "status:302", "the installer download returned 302 Found"},
      {"stall", offer(package), "stall:", "the installer download stalled"},
      {"no answer", offer(package), "silent:", "the installer download stalled"},
  };
  // Rules are written as name:content. An empty rule leaves the package answering normally.
  for (const auto& c : cases) {
    const std::string rule = c.rule.substr(0, c.rule.find(':'));
    if (!rule.empty()) server_->put_rule(PACKAGE_PATH, rule, c.rule.substr(c.rule.find(':') + 1));
    // Only the stall cases get the 300 ms stall limit; every other case keeps the fixture's 10 s.
    const bool stalls = c.error == "the installer download stalled";
    auto limited = options();
    if (stalls) limited.stall_limit = std::chrono::milliseconds(300);
    auto path = Updater(limited).download_package(c.update);
    // The rule is removed before the assertions, so a failed case does not leave it for the next
    // one.
    if (!rule.empty()) server_->remove(std::string(PACKAGE_PATH) + "." + rule);
    ASSERT_FALSE(path) << c.name;
    EXPECT_EQ(path.error().message, c.error) << c.name;
    // Every failure, whether a size, digest, status or stall, removes the partial package.
    EXPECT_TRUE(downloads().empty()) << c.name;
  }
}

TEST_F(Install, DownloadRepeatsTheUrlRuleAndReportsTransportFailures) {
  // A package on any other host is refused before the download folder is even created.
  auto update = offer("x");
  update.url = "https://evil.test/p.msi";
  auto refused = Updater(options()).download_package(update);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the installer URL is not on updates.orvane.test");
  EXPECT_FALSE(fs::exists(download_dir()));

  ::setenv("ORVANE_UPDATE_CONNECT_TO",
           ("updates.orvane.test:443:127.0.0.1:" + std::to_string(test::free_port())).c_str(), 1);
  // An unreachable host is reported as a download failure, with the transport's text after the
  // prefix.
  auto unreachable = Updater(options()).download_package(offer("x"));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message.starts_with("failed to download the installer: "))
      << unreachable.error().message;
  EXPECT_TRUE(downloads().empty());
}

// A folder of ours that others could read is made private and used; what
// belongs to someone else, or is not a folder, is refused with what to do.
TEST_F(Install, DownloadFolderIsPrivateToThisUser) {
  // A 10-byte package keeps each round short.
  const auto package = package_bytes(10);
  server_->put(PACKAGE_PATH, package);
  const fs::perms open_to_all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;
  // Three modes are repaired to 0700: readable by all, writable by others, and owner without write
  // (0500). In each round the folder is made private and the package is written into it.
  for (fs::perms mode : {open_to_all, fs::perms::owner_all | fs::perms::others_all, fs::perms::owner_read |
                                                                                      fs::perms::owner_exec}) {
    fs::create_directories(download_dir());
    fs::permissions(download_dir(), mode);
    auto path = Updater(options()).download_package(offer(package));
    ASSERT_TRUE(path) << path.error().message;
    // symlink_status looks at the folder itself rather than anything it might point to.
    EXPECT_EQ(fs::symlink_status(download_dir()).permissions() & fs::perms::mask, fs::perms::owner_all);
    EXPECT_EQ(test::read_file(*path), package);
    fs::remove_all(download_dir());
  }

  const std::string refused = "failed to create " + download_dir().string() + ": ";
  const std::string remove_it = "; remove it and try again, a private folder is then made in its place";
  fs::create_directories(download_dir().parent_path());
  fs::create_directories(bin_.path() / "elsewhere");
  fs::permissions(bin_.path() / "elsewhere", fs::perms::owner_all);
  // The download folder is replaced by a link to a private folder. It is refused, and nothing is
  // written through the link.
  fs::create_directory_symlink(bin_.path() / "elsewhere", download_dir());
  auto path = Updater(options()).download_package(offer(package));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message, refused + "it is a link" + remove_it);
  EXPECT_TRUE(fs::is_empty(bin_.path() / "elsewhere"));
  fs::remove(download_dir());

  // A plain file where the folder should be is refused with its own reason.
  test::write_file(download_dir(), "");
  path = Updater(options()).download_package(offer(package));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message, refused + "it is not a folder" + remove_it);
  fs::remove(download_dir());

  // Changing a folder's owner requires root, so the last case is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  fs::create_directory(download_dir());
  fs::permissions(download_dir(), open_to_all);
  // The folder is handed to owner and group 65534, neither of which is root.
  ASSERT_EQ(::chown(download_dir().c_str(), 65534, 65534), 0);
  path = Updater(options()).download_package(offer(package));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message, refused + "it belongs to another user; remove it, or give it to this user with "
                                            "access for its owner only, and try again");
  // The folder is left with its open mode: it is not repaired when another user owns it.
  EXPECT_EQ(fs::status(download_dir()).permissions() & fs::perms::mask, open_to_all) << "left as it was";
  EXPECT_TRUE(fs::is_empty(download_dir()));
}

TEST_F(Install, InstallerReplacesTheProgram) {
  publish("1.3.0", package_bytes());
  set_installer(0, true);
  Updater updater(options());
  // apply returns the version as soon as the installer has started; the outcome is recorded later.
  auto version = updater.apply("1.3.0");
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(*version, "1.3.0");
  auto status = settled(updater);
  EXPECT_EQ(status.to_json().dump(), R"({"state":"installed","version":"1.3.0","error":null,"reboot_required":false})");
  EXPECT_EQ(installer_args(),
            "/i\n" + (download_dir() / "orvane-center-1.3.0.msi").string() + "\n/passive\n/norestart\n");
  EXPECT_EQ(test::read_file(program_), "new program");
  // The old program stays aside until the next start removes it; the package stays too.
  EXPECT_EQ(test::read_file(bin_.path() / "orvane_center_utility.old"), original_program_);
  EXPECT_EQ(downloads(), std::vector<std::string>{"orvane-center-1.3.0.msi"});
  // This removes the .old copy, as the next start would.
  remove_set_aside_programs(program_);
  EXPECT_TRUE(set_aside_files().empty());
  // After a successful installation this process installs nothing more.
  auto again = updater.apply("1.3.0");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "an update is already in progress");
  EXPECT_EQ(updater.install_status().state, "installed");
}

TEST_F(Install, InstallerOutcomesAreRecorded) {
  struct Case {
    int code;
    std::string status;
    bool retry_allowed;
  };
  // Exit codes here are 0 to 255; the restart codes 1641 and 3010 are read by installer_outcome.
  const std::vector<Case> cases = {
      {0, R"({"state":"installed","version":"1.3.0","error":null,"reboot_required":false})", false},
      {3, R"({"state":"failed","version":"1.3.0","error":"the installer exited with code 3","reboot_required":false})",
       true},
      {67, R"({"state":"failed","version":"1.3.0","error":"the installer exited with code 67","reboot_required":false})",
       true},
      {-9,
       R"x({"state":"failed","version":"1.3.0","error":"the installer was ended by signal: 9 (SIGKILL)","reboot_required":false})x",
       true},
  };
  // Only a successful installation blocks later applies. A failure, by exit code or by signal,
  // allows a retry.
  publish("1.3.0", package_bytes());
  for (const auto& c : cases) {
    set_installer(c.code, false, false, true);  // the installer leaves no program: it must come back
    Updater updater(options());
    ASSERT_TRUE(updater.apply("1.3.0")) << c.code;
    EXPECT_EQ(settled(updater).to_json().dump(), c.status);
    // Although the installer removed the program, it is restored from the set-aside copy in every
    // case, success included, and no copy remains.
    EXPECT_EQ(test::read_file(program_), original_program_) << c.code;
    EXPECT_TRUE(set_aside_files().empty()) << c.code;
    auto again = updater.apply("1.3.0");
    // The second apply fails with the in-progress text exactly when retries are not allowed.
    EXPECT_EQ(!again && again.error().message == "an update is already in progress", !c.retry_allowed) << c.code;
    // Waits for any installation started by the second apply before the next case replaces the
    // installer.
    settled(updater);
  }
}

TEST_F(Install, ARunningInstallationRefusesASecondOne) {
  publish("1.3.0", package_bytes());
  // This installer waits for a release file and then exits with 3, so the installation is still
  // running during the checks below.
  set_installer(3, false, true);
  Updater updater(options());
  ASSERT_TRUE(updater.apply("1.3.0"));
  EXPECT_TRUE(updater.installation_running());
  EXPECT_EQ(updater.install_status().state, "installing");
  EXPECT_EQ(test::read_file(program_), original_program_);  // in place while the installer runs
  // While the installer runs, the program stays in place and a copy of it sits aside as .old.
  EXPECT_EQ(set_aside_files(), std::vector<std::string>{"orvane_center_utility.old"});
  auto second = updater.apply("1.3.0");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "an update is already in progress");

  release_installer();
  auto status = settled(updater);
  EXPECT_FALSE(updater.installation_running());
  EXPECT_EQ(status.state, "failed");
  EXPECT_EQ(test::read_file(program_), original_program_);
}

TEST_F(Install, ASecondApplyDuringTheDownloadIsRefusedAtOnce) {
  publish("1.3.0", package_bytes());
  // The download stays held by the server until the test ends it, far
  // within the stall limit.
  server_->put_rule(PACKAGE_PATH, "stall");
  // A 60 s stall limit keeps the held download alive until the rule is removed.
  Updater updater(options(std::chrono::seconds(60)));
  auto first = std::async(std::launch::async, [&] { return updater.apply("1.3.0"); });
  // A logged package request shows that the first apply is past the manifest and into the
  // download.
  const bool downloading = test::wait_until(
      [&] {
        for (const auto& line : server_->requests()) {
          if (line.starts_with(PACKAGE_PATH)) return true;
        }
        return false;
      },
      std::chrono::seconds(60));
  // Read before the second apply: the in-progress flag is already set during the download, before
  // any installer starts.
  const bool running = updater.installation_running();
  auto second = updater.apply("1.3.0");
  server_->remove(std::string(PACKAGE_PATH) + ".stall");  // the server closes the held download
  // get joins the first apply before any assertion can return from the test.
  auto result = first.get();
  ASSERT_TRUE(downloading);
  EXPECT_TRUE(running);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "an update is already in progress");
  ASSERT_FALSE(result);
  // Closing the held download makes the first apply fail with a download error, and the state goes
  // back to idle.
  EXPECT_TRUE(result.error().message.starts_with("the installer download failed: ")) << result.error().message;
  EXPECT_FALSE(updater.installation_running());
  EXPECT_EQ(updater.install_status().state, "idle");
  // The failure cleared the flag: the next attempt runs.
  EXPECT_TRUE(updater.apply("1.3.0"));
  settled(updater);
}

// How often the server was asked for `path`.
std::size_t requests_for(const test::UpdateServerStandIn& server, const std::string& path) {
  std::size_t count = 0;
  for (const auto& line : server.requests()) {
    // Matching the path plus a space counts only requests for exactly that path, not for longer
    // paths that start with it.
    if (line.starts_with(path + " ")) ++count;
  }
  return count;
}

// A stop gives up the transfer under way at once, whatever its limits: the
// check or installation fails with its own text, a partial package is
// removed, no installer runs, and nothing starts afterwards.
TEST_F(Install, AStopAbandonsTheTransferUnderWay) {
  publish("1.3.0", package_bytes(100'000));
  struct Case {
    std::string name;
    std::string path;  // held by the server: silent, or one byte a second
    std::string rule, content;
    std::function<std::optional<std::string>(Updater&)> run;  // the failure text
  };
  // Gives the check's error text, or nullopt when the check succeeds.
  auto check = [](Updater& u) { return u.check().error; };
  // Gives nullopt when apply succeeds, and the error text otherwise.
  auto apply = [](Updater& u) -> std::optional<std::string> {
    auto applied = u.apply("1.3.0");
    if (applied) return std::nullopt;
    return applied.error().message;
  };
  // The two manifest cases use a silent server. The download sends one byte a second, so 100000
  // bytes would take more than a day.
  const std::vector<Case> cases = {
      {"check", MANIFEST_PATH, "silent", "", check},
      {"manifest fetch of an installation", MANIFEST_PATH, "silent", "", apply},
      {"download", PACKAGE_PATH, "slow", "1000", apply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->put_rule(c.path, c.rule, c.content);
    auto opts = options(std::chrono::minutes(10));
    // All limits are ten minutes, so only the stop can end the transfer within the test.
    opts.manifest_time_limit = opts.manifest_total_limit = std::chrono::minutes(10);
    Updater updater(opts);
    // Requests are counted from this point, because earlier cases have already logged their own.
    const auto before = requests_for(*server_, c.path);
    auto failure = std::async(std::launch::async, [&] { return c.run(updater); });
    const auto partial = download_dir() / "orvane-center-1.3.0.msi";
    // Under way: the server has the request, and a download's first byte is in the package file.
    const bool under_way =
        test::wait_until([&] { return requests_for(*server_, c.path) > before; }, std::chrono::minutes(1)) &&
        (c.path != PACKAGE_PATH ||
         test::wait_until([&] { return fs::exists(partial) && fs::file_size(partial) > 0; }, std::chrono::minutes(1)));
    // The stop is called from the test thread while the transfer runs on the async one.
    updater.stop();
    // Waits for the run to return, so the rule is removed only after the transfer has ended.
    const auto text = failure.get();
    server_->remove(c.path + "." + c.rule);
    ASSERT_TRUE(under_way);
    EXPECT_EQ(text, STOPPING_ERROR);
    EXPECT_TRUE(downloads().empty());
    EXPECT_TRUE(set_aside_files().empty());
    EXPECT_EQ(installer_args(), "");
    // The stop leaves the state idle, since no installer started.
    EXPECT_EQ(updater.install_status().state, "idle");
    EXPECT_FALSE(updater.installation_running());

    // Stopped for good: nothing reaches the server any more.
    const auto asked = server_->requests().size();
    // After a stop, check and apply fail at once with the same text, and the unchanged request
    // count shows that neither contacted the server.
    EXPECT_EQ(check(updater), STOPPING_ERROR);
    EXPECT_EQ(apply(updater), STOPPING_ERROR);
    EXPECT_EQ(server_->requests().size(), asked);
    EXPECT_EQ(installer_args(), "");
  }
}

// Only an installer already running is waited for, and the program it took
// is put back before the wait ends.
TEST_F(Install, AStopWaitsForARunningInstaller) {
  publish("1.3.0", package_bytes());
  // This installer removes the program, then waits for the release file before exiting with 3.
  set_installer(3, false, true, true);
  Updater updater(options());
  ASSERT_TRUE(updater.apply("1.3.0"));
  // The program's disappearance shows that the installer is running and has taken it.
  EXPECT_TRUE(test::wait_until([&] { return !fs::exists(program_); }, std::chrono::minutes(1)))
      << "the installer took the program";
  // stop_and_wait blocks until the installer ends, so it runs on another thread.
  auto stopped = std::async(std::launch::async, [&] { updater.stop_and_wait(); });
  // A zero-length wait confirms it is still blocked while the installer is held.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the installer still runs";
  release_installer();
  stopped.get();
  EXPECT_TRUE(fs::exists(bin_.path() / "installer-ended"));
  EXPECT_FALSE(updater.installation_running());
  EXPECT_EQ(updater.install_status().state, "failed");
  // The program the installer removed is back by the time stop_and_wait returns.
  EXPECT_EQ(test::read_file(program_), original_program_);
  EXPECT_TRUE(set_aside_files().empty());
}

TEST_F(Install, RefusalsBeforeTheDownloadLeaveNothingOnDisk) {
  struct Case {
    std::string offered;    // the version the manifest offers; empty: a format-2 manifest
    std::string requested;
    std::string error;
  };
  // Only the two stalls wait for the short limit; every other case ends by the
  // server's answer and gets the fixture's long limit, which a slow TLS
  // handshake on a busy machine never reaches.
  const std::vector<Case> cases = {
      {"1.3.1", "1.3.0", "the available version changed to 1.3.1; check for updates again"},
      {"1.2.1", "1.2.1", "no update is available"},
      {"", "1.3.0", "unsupported manifest format 2"},
      // The comparison is exact: no trimming, no version reading.
      {"1.3.0", " 1.3.0", "the available version changed to 1.3.0; check for updates again"},
      {"1.3.0", "01.3.0", "the available version changed to 1.3.0; check for updates again"},
  };
  // A single updater serves every case: each refusal leaves it idle, so the next apply runs in
  // full.
  Updater updater(options());
  for (const auto& c : cases) {
    // A format-2 manifest is refused before its products are read.
    if (c.offered.empty()) {
      server_->put(MANIFEST_PATH, R"({"format":2,"products":{}})");
    } else {
      publish(c.offered, package_bytes());
    }
    auto result = updater.apply(c.requested);
    ASSERT_FALSE(result) << c.requested;
    EXPECT_EQ(result.error().message, c.error);
  }
  EXPECT_TRUE(downloads().empty());
  EXPECT_TRUE(set_aside_files().empty());
  EXPECT_EQ(updater.install_status().state, "idle");
  EXPECT_FALSE(updater.installation_running());
}

TEST_F(Install, AWrongDigestLeavesNoPackageAndNoCopy) {
  // A digest made only of 'f' digits does not match the package.
  publish("1.3.0", package_bytes(), std::string(64, 'f'));
  Updater updater(options());
  auto result = updater.apply("1.3.0");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "the installer does not match the SHA-256 in the manifest");
  EXPECT_TRUE(downloads().empty());
  EXPECT_TRUE(set_aside_files().empty());
  EXPECT_EQ(installer_args(), "");
}

TEST_F(Install, AnInstallerThatCannotStartPutsTheProgramBack) {
  publish("1.3.0", package_bytes());
  ::setenv("ORVANE_INSTALLER_PROGRAM", (bin_.path() / "no-such-installer").c_str(), 1);
  Updater updater(options());
  auto result = updater.apply("1.3.0");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "failed to start the installer: No such file or directory (os error 2)");
  EXPECT_EQ(test::read_file(program_), original_program_);
  EXPECT_TRUE(set_aside_files().empty());
  // The verified package is kept after a failed start, and the state stays idle rather than
  // failed.
  EXPECT_EQ(downloads(), std::vector<std::string>{"orvane-center-1.3.0.msi"});
  EXPECT_EQ(updater.install_status().state, "idle");

  set_installer(0);
  EXPECT_TRUE(updater.apply("1.3.0"));  // a failed start may be retried
  EXPECT_EQ(settled(updater).state, "installed");
}

TEST_F(Install, AProgramThatCannotBeSetAsideStopsTheInstallation) {
  publish("1.3.0", package_bytes());
  // The plain .old name and the numbered .1.old to .99.old names are all taken by folders that
  // contain a subfolder, so the program cannot be renamed onto any of them.
  fs::create_directories(bin_.path() / "orvane_center_utility.old" / "busy");
  for (int i = 1; i <= 99; ++i) fs::create_directories(bin_.path() / ("orvane_center_utility." + std::to_string(i) + ".old") / "busy");
  Updater updater(options());
  auto result = updater.apply("1.3.0");
  ASSERT_FALSE(result);
  // This failure comes after the download, so the package remains, but before the installer, which
  // never starts.
  EXPECT_EQ(result.error().message, "failed to move " + program_.string() + " aside");
  EXPECT_EQ(test::read_file(program_), original_program_);
  EXPECT_EQ(downloads(), std::vector<std::string>{"orvane-center-1.3.0.msi"});
  EXPECT_EQ(installer_args(), "");
}

TEST_F(Install, ApplyRouteAnswersForEachOutcome) {
  publish("1.3.0", package_bytes());
  {
    set_installer(3);
    Updater updater(options());
    // The route answers 200 once the installer has started, whatever its later exit code.
    auto response = update_apply_route(apply_request(R"({"version":"1.3.0"})"), updater);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, R"({"success":true,"message":"The installer for version 1.3.0 has been started"})");
    updater.wait_for_installation();
    EXPECT_EQ(update_status_route(updater).body,
              R"({"state":"failed","version":"1.3.0","error":"the installer exited with code 3","reboot_required":false})");
    EXPECT_EQ(test::read_file(program_), original_program_);

    // A failed installation may be retried at once.
    set_installer(0, true);
    // The retry on the same updater succeeds and installs the new program.
    response = update_apply_route(apply_request(R"({"version":"1.3.0"})"), updater);
    EXPECT_EQ(response.status, 200u);
    updater.wait_for_installation();
    EXPECT_EQ(update_status_route(updater).body,
              R"({"state":"installed","version":"1.3.0","error":null,"reboot_required":false})");
    EXPECT_EQ(test::read_file(program_), "new program");

    // After a successful installation, the same updater refuses with 500 and the in-progress text.
    response = update_apply_route(apply_request(R"({"version":"1.3.0"})"), updater);
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(response.body, R"({"success":false,"error":"an update is already in progress"})");
  }
  // A fresh updater has no history, so it starts idle.
  Updater fresh(options());
  EXPECT_EQ(update_status_route(fresh).body, R"({"state":"idle","version":null,"error":null,"reboot_required":false})");
  // A version the manifest does not offer gives 500, a JSON content type, and the refusal text.
  auto response = update_apply_route(apply_request(R"({"version":"1.2.9"})"), fresh);
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(response.body,
            R"({"success":false,"error":"the available version changed to 1.3.0; check for updates again"})");

  // Bodies that are not the record never reach the installation.
  for (const std::string body : {R"("1.3.0")", R"(["1.3.0"])", R"({"version":130})", R"({})", "not json"}) {
    // Each body gets 400: a bare string, an array, a number as the version, a record with no
    // version, and text that is not JSON.
    response = update_apply_route(apply_request(body), fresh);
    EXPECT_EQ(response.status, 400u) << body;
  }
  // The 400 body names the record type the parser expected.
  EXPECT_NE(update_apply_route(apply_request(R"("1.3.0")"), fresh).body.find("expected struct UpdateApplyRequest"),
            std::string::npos);
  EXPECT_NE(update_apply_route(apply_request(R"(["1.3.0"])"), fresh)
                .body.find("invalid type: sequence, expected struct UpdateApplyRequest"),
            std::string::npos);
  auto untyped = apply_request(R"({"version":"1.3.0"})");
  // Without a JSON content type the request is refused with 400, even though its body is valid.
  untyped.headers.remove("Content-Type");
  EXPECT_EQ(update_apply_route(untyped, fresh).status, 400u);
  // None of the refused requests changed the state or started anything.
  EXPECT_EQ(fresh.install_status().state, "idle");
  EXPECT_FALSE(fresh.installation_running());
}

}  // namespace
}  // namespace orvane::utility::updater
