/*
 * Tests that check how an elevation method is chosen from the variable named by
 * platform::ELEVATION_VARIABLE, and what start_elevated does with it. Helper scripts report back
 * by writing a file under a temporary name and renaming it into place, and the tests poll for that
 * file. Through the plain method or through an override program, the started program must lead its
 * own session, have all three standard streams on /dev/null, and receive its arguments exactly as
 * given. start_elevated must return once the program has started, not when it ends. Every refused
 * or declined prompt must report failure without running the program.
 */
#include "platform/elevated_start.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/paths.h"
#include "support/process.h"
#include "support/scoped_env.h"

using namespace orvane;
using namespace std::chrono_literals;
using orvane::test::ScopedEnv;
using orvane::test::TempDir;

namespace {

// A shell script that records its process id, its session, where its standard
// streams point and its arguments (one a line) in `out`.
std::filesystem::path recorder(const TempDir& dir, const std::filesystem::path& out) {
  // The recorder writes everything to a ".part" file and then renames it, so a poll that sees
  // `out` exist never reads a half-written report.
  auto script = dir / "record";
  orvane::test::write_file(script,
                           "#!/bin/sh\n"
                           "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                           "{ echo \"$$ $(cut -d' ' -f6 /proc/$$/stat)\"\n"
                           "  echo \"$streams\"\n"
                           "  printf '%s\\n' \"$@\"; } > '" + out.string() + ".part'\n"
                           "mv '" + out.string() + ".part' '" + out.string() + "'\n");
  // Mode 0755 lets the elevation path run the script directly through its shebang line.
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  return script;
}

std::optional<std::string> wait_for_file(const std::filesystem::path& path) {
  // An empty optional means the file never appeared within 10 seconds; reading happens only after
  // it exists.
  if (!orvane::test::wait_until([&] { return std::filesystem::exists(path); }, 10s)) return std::nullopt;
  return orvane::test::read_file(path);
}

// Unlike recorder, the body here is free shell text, which is used both for long-running targets
// and for fake override programs with chosen exit codes.
std::filesystem::path executable_script(const TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir / name;
  orvane::test::write_file(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  return path;
}

TEST(ElevationMethod, FollowsTheOverrideElseTheUser) {
  struct Case {
    std::optional<std::string> value;
    platform::ElevationMethod::Kind kind;
    std::string program;
  };
  // The expected result for an unset variable depends on the test's own user: root gets the plain
  // method, anyone else goes through pkexec.
  const bool root = ::geteuid() == 0;
  // The cases cover an empty value (plain), the word "fail" (declined), an absolute program path
  // (used as the program) and an unset variable.
  const Case cases[] = {
      {"", platform::ElevationMethod::Kind::plain, ""},
      {"fail", platform::ElevationMethod::Kind::declined, ""},
      {"/usr/bin/env", platform::ElevationMethod::Kind::through_program, "/usr/bin/env"},
      {std::nullopt, root ? platform::ElevationMethod::Kind::plain : platform::ElevationMethod::Kind::through_program,
       root ? "" : "pkexec"},
  };
  for (const auto& c : cases) {
    // ScopedEnv holds the variable's value only for this iteration, so each case sees just its own
    // setting.
    ScopedEnv env{platform::ELEVATION_VARIABLE, c.value};
    auto method = platform::elevation_method();
    EXPECT_EQ(method.kind, c.kind) << c.value.value_or("(unset)");
    EXPECT_EQ(method.program, c.program) << c.value.value_or("(unset)");
  }
}

TEST(ElevatedStart, ChildRunsInItsOwnSessionWithQuietStreamsAndUnchangedArguments) {
  // The empty string selects the plain method and "/usr/bin/env" the through-program method, so
  // both start paths are checked.
  for (std::string method : {"", "/usr/bin/env"}) {
    TempDir dir;
    ScopedEnv env{platform::ELEVATION_VARIABLE, method};
    auto out = dir / "record.txt";
    // The arguments contain a space, literal quotes and "$HOME", and each must arrive unchanged,
    // with no splitting and no expansion.
    auto started = platform::start_elevated(recorder(dir, out), {"--config", "rel dir/c.yaml", "\"quoted\"", "$HOME"});
    ASSERT_TRUE(started) << started.error().message;
    auto text = wait_for_file(out);
    ASSERT_TRUE(text) << method;
    std::istringstream lines(*text);
    std::string pid, session;
    lines >> pid >> session;
    // The recorder's first line is its pid followed by its session id; equal values mean it leads
    // its own session.
    EXPECT_EQ(pid, session) << "session leader, method " << method;
    // Everything after the first line holds the three stream targets, then one argument per line.
    EXPECT_EQ(text->substr(text->find('\n') + 1),
              "/dev/null\n/dev/null\n/dev/null\n--config\nrel dir/c.yaml\n\"quoted\"\n$HOME\n")
        << method;
  }
}

TEST(ElevatedStart, ComesBackOnceTheProgramRunsNotWhenItEnds) {
  TempDir dir;
  ScopedEnv env{platform::ELEVATION_VARIABLE, "/usr/bin/env"};
  // The script records its pid and then execs sleep, so the recorded pid is the 30-second sleep
  // itself.
  auto program = executable_script(dir, "long-running", "echo $$ > '" + (dir / "pid.part").string() + "'; mv '" + (dir / "pid.part").string() + "' '" +
                                       (dir / "pid").string() + "'; exec sleep 30");
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform::start_elevated(program, {}));
  // Returning well under the 30-second run time shows that start_elevated does not wait for the
  // program to end.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  auto pid = wait_for_file(dir / "pid");
  ASSERT_TRUE(pid && !pid->empty());
  ::kill(std::stoi(*pid), SIGKILL);
}

TEST(ElevatedStart, DeclinedOrRefusedPromptsFail) {
  TempDir dir;
  auto out = dir / "never.txt";
  auto program = recorder(dir, out);
  // The refusals are the declined "fail" word, helpers that exit 126 or 127, a helper killed by
  // SIGKILL, and a path to a program that does not exist.
  const std::string refusals[] = {
      "fail",
      executable_script(dir, "dismissed", "exit 126").string(),
      executable_script(dir, "unauthorised", "exit 127").string(),
      executable_script(dir, "killed", "kill -9 $$").string(),
      (dir / "no-such-program").string(),
  };
  for (const auto& refusal : refusals) {
    ScopedEnv env{platform::ELEVATION_VARIABLE, refusal};
    EXPECT_FALSE(platform::start_elevated(program, {})) << refusal;
  }
  // The recorder never ran under any refusal, so no report file may exist.
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
