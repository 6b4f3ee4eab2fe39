/*
 * Tests log_rotation in three parts. rotate_logs shifts ".log" files in a directory through
 * numbered generations, should_rotate judges the age of a marker file, and start runs a rotation
 * in the background and writes that marker. Each case builds its files in a fresh TempDir and
 * afterwards compares a snapshot of the directory. A LogCapture keeps the module's messages out of
 * the default logger.
 */
#include "service/log_rotation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "log_capture.h"
#include "support/paths.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvane;
using orvane::test::read_file;
using orvane::test::TempDir;
using orvane::test::write_file;

namespace {

// Every entry of `dir` with its content ("<dir>" for directories).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keyed by file name, so two snapshots compare equal regardless of directory iteration order.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    out[entry.path().filename().string()] = entry.is_directory() ? "<dir>" : read_file(entry.path());
  return out;
}

struct RotationCase {
  const char* name;
  std::uint32_t generations;
  std::map<std::string, std::string> before;
  std::map<std::string, std::string> after;
};

TEST(RotateLogs, ShiftsGenerationsAndLeavesForeignFiles) {
  // The rows show the expected rules. The current file moves to .1 and is replaced by an empty
  // file, each .N moves up by one, .4 is overwritten, and gaps stay gaps. Zero generations acts as
  // one: the old .0 and .1 vanish, and a .2 beyond the limit stays. Only lowercase ".log" names
  // whose base file exists are shifted, and a directory with such a name moves like a file.
  const RotationCase cases[] = {
      {"four generations, all present",
       4,
       {{"quickwit.log", "cur"}, {"quickwit.log.1", "g1"}, {"quickwit.log.2", "g2"}, {"quickwit.log.3", "g3"},
        {"quickwit.log.4", "g4"}},
       {{"quickwit.log", ""}, {"quickwit.log.1", "cur"}, {"quickwit.log.2", "g1"}, {"quickwit.log.3", "g2"},
        {"quickwit.log.4", "g3"}}},
      {"missing middle generation",
       4,
       {{"a.log", "cur"}, {"a.log.1", "g1"}, {"a.log.3", "g3"}},
       {{"a.log", ""}, {"a.log.1", "cur"}, {"a.log.2", "g1"}, {"a.log.4", "g3"}}},
      {"zero generations keeps one",
       0,
       {{"a.log", "cur"}, {"a.log.0", "zero"}, {"a.log.1", "g1"}, {"a.log.2", "g2"}},
       {{"a.log", ""}, {"a.log.1", "cur"}, {"a.log.2", "g2"}}},
      {"one generation",
       1,
       {{"a.log", "cur"}, {"a.log.1", "g1"}},
       {{"a.log", ""}, {"a.log.1", "cur"}}},
      {"foreign files untouched",
       4,
       {{"Notes.LOG", "n"}, {"x.txt", "x"}, {"quickwit.log.1", "g1"}, {".last_rotation", "m"}},
       {{"Notes.LOG", "n"}, {"x.txt", "x"}, {"quickwit.log.1", "g1"}, {".last_rotation", "m"}}},
      {"directory named like a log",
       4,
       {{"old.log", "<dir>"}},
       {{"old.log", ""}, {"old.log.1", "<dir>"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [name, content] : c.before) {
      if (content == "<dir>")
        fs::create_directory(dir / name);
      else
        write_file(dir / name, content);
    }
    test::LogCapture log;
    service::log_rotation::rotate_logs(dir.path(), c.generations);
    EXPECT_EQ(snapshot(dir.path()), c.after) << c.name;
  }
}

TEST(RotateLogs, UnreadableDirectoryIsLogged) {
  TempDir dir;
  test::LogCapture log;
  // A missing directory is not reported to the caller; exactly one error with this prefix must be
  // logged.
  service::log_rotation::rotate_logs(dir / "absent", 4);
  auto errors = log.starting_with("Failed to read log directory: ");
  EXPECT_EQ(errors.size(), 1u);
}

TEST(ShouldRotate, FollowsTheMarkersAge) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> age;  // nothing: no marker
    bool expected;
  };
  // The threshold is one week, 604800 seconds. No marker, a marker at or past that age, or one
  // dated in the future all mean rotate.
  const Case cases[] = {
      {"no marker", std::nullopt, true},
      {"fresh marker", 0s, false},
      {"six days", 6 * 24h, false},
      {"one second short of a week", 604'799s, false},
      {"a week", 604'800s + 2s, true},
      {"in the future", -3600s, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.age) {
      service::log_rotation::update_marker(dir.path());
      auto marker = dir / service::log_rotation::MARKER_NAME;
      // Backdates the marker by the row's age; a negative age puts it in the future.
      fs::last_write_time(marker, fs::file_time_type::clock::now() - *c.age);
    }
    EXPECT_EQ(service::log_rotation::should_rotate(dir.path()), c.expected) << c.name;
  }
}

TEST(RotationTask, RotatesAtStartAndWritesMarker) {
  TempDir dir;
  write_file(dir / "gatehouse.log", "old");
  {
    test::LogCapture log;
    auto task = service::log_rotation::start(dir.path(), 4);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits at most 10 s for the marker; the assertions below then show that a rotation ran
    // without waiting out any period.
    while (!fs::exists(dir / service::log_rotation::MARKER_NAME) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(read_file(dir / "gatehouse.log.1"), "old");
  EXPECT_EQ(read_file(dir / "gatehouse.log"), "");
  // The marker just written is fresh, so should_rotate must be false.
  EXPECT_FALSE(service::log_rotation::should_rotate(dir.path()));
}

}  // namespace
