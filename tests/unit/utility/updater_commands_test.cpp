// The update commands' lines, prompt, answers and exit codes, run against the
// HTTPS stand-in with the command bodies called directly.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "support/process.h"
#include "update_fixture.h"

namespace orvane::utility::updater {
namespace {

namespace fs = std::filesystem;

// The exit code of one command and the text it wrote to stdout and stderr.
struct CommandRun {
  int code;
  std::string out;
  std::string err;
};

class Commands : public UpdateFixture {
 protected:
  // Runs the check command on string streams with a fresh Updater built from the fixture's
  // options.
  CommandRun check() {
    std::ostringstream out, err;
    Updater updater(options());
    int code = run_update_check(updater, out, err);
    return {code, out.str(), err.str()};
  }
  // Runs update-apply with `input` as the answer to the prompt; `yes` skips the prompt.
  CommandRun apply(bool yes, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    Updater updater(options());
    int code = update_apply(yes, updater, in, out, err);
    EXPECT_FALSE(updater.installation_running());  // the command waited for the installer
    return {code, out.str(), err.str()};
  }
};

// The report of a check that offers 1.3.0.
const std::string OFFER = "Current version: 1.2.1\nVersion 1.3.0 is available.\nRun 'update-apply' to install it.\n";
// Printed after the offer whenever confirmation is asked for. It has no trailing newline, so the
// next output line follows it directly.
const std::string PROMPT =
    "Back up the database and configuration before updating the Center.\n"
    "Install version 1.3.0 now? The Portal and authentication will be unavailable during the update. [y/N] ";

TEST(PrintUpdateStatus, WritesTheReportLines) {
  struct Case {
    UpdateStatus status;
    std::string out;
    std::string err;
  };
  UpdateStatus failed;
  failed.error = "timed out contacting updates.orvane.test";
  failed.latest_version = "1.3.0";
  UpdateStatus latest;
  latest.latest_version = "1.2.1";
  UpdateStatus unlisted;
  UpdateStatus security;
  security.latest_version = "1.3.0";
  security.update_available = true;
  security.security = true;
  security.notes_url = "https://updates.orvane.test/notes";
  UpdateStatus plain;
  plain.latest_version = "1.3.0";
  plain.update_available = true;
  // A failed check prints only the current version on stdout and the error on stderr, even when a
  // latest version is set. A latest version equal to the current one and no latest version both
  // read as "latest".
  const std::vector<Case> cases = {
      {failed, "Current version: 1.2.1\n", "Update check failed: timed out contacting updates.orvane.test\n"},
      {latest, "Current version: 1.2.1\nThis is the latest version.\n", ""},
      {unlisted, "Current version: 1.2.1\nThis is the latest version.\n", ""},
      {security,
       "Current version: 1.2.1\nVersion 1.3.0 is available (security update).\n"
       "Release notes: https://updates.orvane.test/notes\nRun 'update-apply' to install it.\n",
       ""},
      {plain, "Current version: 1.2.1\nVersion 1.3.0 is available.\nRun 'update-apply' to install it.\n", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    print_update_status(c.status, out, err);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST_F(Commands, UpdateCheckPrintsTheOffer) {
  publish("1.3.0", package_bytes(), {}, {}, true, "https://updates.orvane.test/notes/1.3.0");
  auto run = check();
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out,
            "Current version: 1.2.1\nVersion 1.3.0 is available (security update).\n"
            "Release notes: https://updates.orvane.test/notes/1.3.0\nRun 'update-apply' to install it.\n");
  EXPECT_EQ(run.err, "");

  // Republishing the current version makes the same command report that no update is available.
  publish("1.2.1", package_bytes());
  run = check();
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "Current version: 1.2.1\nThis is the latest version.\n");
}

TEST_F(Commands, AFailedCheckEndsWithExitCode1) {
  ::setenv("ORVANE_UPDATE_CONNECT_TO",
           ("updates.orvane.test:443:127.0.0.1:" + std::to_string(test::free_port())).c_str(), 1);
  // A failed check ends both check and apply, with or without confirmation, before any prompt or
  // download; the output holds only the current version line.
  for (const auto& run : std::vector<CommandRun>{check(), apply(true), apply(false, "y\n")}) {
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "Current version: 1.2.1\n");
    EXPECT_TRUE(run.err.starts_with("Update check failed: failed to contact updates.orvane.test: ")) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n"));
  }
  EXPECT_TRUE(downloads().empty());
}

TEST_F(Commands, UpdateApplyWhenCurrentAsksNothing) {
  publish("1.2.1", package_bytes());
  auto run = apply(false, "y\n");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "Current version: 1.2.1\nThis is the latest version.\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(Commands, OnlyYesAnswersConfirm) {
  // The digest is wrong, so a confirmed installation stops after the download.
  publish("1.3.0", package_bytes(), std::string(64, '0'));
  const std::string report = OFFER + PROMPT;
  // Accepted: lowercase y or yes, or Y, with surrounding blanks or CRLF, and a bare y with no
  // newline. Refused: other capitalisations of yes, partial words, empty input, inner blanks, and
  // a first line that is not yes even when a later line is y.
  for (const std::string answer : {"y\n", "Y\n", "yes\n", "  y  \n", "\tyes\r\n", "y"}) {
    auto run = apply(false, answer);
    EXPECT_EQ(run.code, 1) << answer;
    EXPECT_EQ(run.out, report + "Downloading and verifying version 1.3.0...\n") << answer;
    EXPECT_EQ(run.err, "Update failed: the installer does not match the SHA-256 in the manifest\n") << answer;
  }
  for (const std::string answer : {"YES\n", "Yes\n", "ye\n", "n\n", "\n", "", "y es\n", "no\ny\n"}) {
    auto run = apply(false, answer);
    EXPECT_EQ(run.code, 0) << answer;
    EXPECT_EQ(run.out, report + "Cancelled.\n") << answer;
    EXPECT_EQ(run.err, "") << answer;
  }
  // Neither accepted nor refused answers leave a package or a set-aside copy behind.
  EXPECT_TRUE(downloads().empty());
  EXPECT_TRUE(set_aside_files().empty());
}

TEST_F(Commands, UpdateApplyYesWithAWrongDigestLeavesNothing) {
  publish("1.3.0", package_bytes(), std::string(64, 'a'));
  auto run = apply(true);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, OFFER + "Downloading and verifying version 1.3.0...\n");
  EXPECT_EQ(run.err, "Update failed: the installer does not match the SHA-256 in the manifest\n");
  EXPECT_TRUE(downloads().empty());
  EXPECT_TRUE(set_aside_files().empty());
  // The wrong digest stops the run before the program is touched.
  EXPECT_EQ(test::read_file(program_), original_program_);
}

TEST_F(Commands, UpdateApplyWaitsForTheInstaller) {
  publish("1.3.0", package_bytes());
  // This installer writes a new program, and the command returns only after the installer has
  // finished.
  set_installer(0, true);
  auto run = apply(true);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, OFFER + "Downloading and verifying version 1.3.0...\n"
                             "The installer for version 1.3.0 has been started.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(test::read_file(program_), "new program");
}

TEST_F(Commands, UpdateApplyReportsAFailedInstallerAndKeepsTheProgram) {
  publish("1.3.0", package_bytes());
  set_installer(3);
  auto run = apply(false, "yes\n");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, OFFER + PROMPT + "Downloading and verifying version 1.3.0...\n"
                                      "The installer for version 1.3.0 has been started.\n");
  // The installer's exit code 3 becomes command exit code 1 and an error line, and the program is
  // put back as it was.
  EXPECT_EQ(run.err, "Update failed: the installer exited with code 3\n");
  EXPECT_EQ(test::read_file(program_), original_program_);
  EXPECT_TRUE(set_aside_files().empty());
}

TEST_F(Commands, AManifestChangedSinceTheCheckStopsTheInstallation) {
  publish("1.3.0", package_bytes());
  // The installer stand-in is never reached: the manifest changes between the
  // check and the installation, the moment the prompt is read.
  struct ChangingInput : std::streambuf {
    explicit ChangingInput(std::function<void()> change) : change_(std::move(change)) {}
    int underflow() override {
      // Once the change has run and the answer is used up, further reads report end of input.
      if (!change_) return traits_type::eof();
      // std::exchange clears the callback before calling it, so the change runs exactly once.
      std::exchange(change_, nullptr)();
      setg(answer_.data(), answer_.data(), answer_.data() + answer_.size());
      // Returns the first character of the answer without consuming it, as underflow requires.
      return traits_type::to_int_type(answer_[0]);
    }
    std::function<void()> change_;
    std::string answer_ = "y\n";
  };
  ChangingInput buffer([&] { publish("1.3.1", package_bytes()); });
  std::istream in(&buffer);
  std::ostringstream out, err;
  Updater updater(options());
  EXPECT_EQ(update_apply(false, updater, in, out, err), 1);
  // The manifest is fetched again after the prompt, finds 1.3.1, and the installation stops before
  // any download.
  EXPECT_EQ(err.str(), "Update failed: the available version changed to 1.3.1; check for updates again\n");
  EXPECT_TRUE(downloads().empty());
  EXPECT_EQ(installer_args(), "");
}

}  // namespace
}  // namespace orvane::utility::updater
