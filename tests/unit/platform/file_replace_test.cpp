#include "platform/file_replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "support/paths.h"

namespace fs = std::filesystem;
using namespace orvane;
using orvane::test::read_file;
using orvane::test::TempDir;
using orvane::test::write_file;

namespace {

// Runs a replacement of `path` in a child process that the system kills in the
// middle of writing: the file size limit is below the content's size, so the
// write past it ends the process with SIGXFSZ, as a kill at that moment would.
void kill_writer_mid_write(const fs::path& path) {
  const std::string content(64 * 1024, 'x');
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit no_core{0, 0};
    rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setrlimit(RLIMIT_FSIZE, &small);
    (void)platform::replace_file_contents(path, content);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not killed";
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
}

// The names in `dir` that start with `prefix`.
std::set<std::string> names_starting_with(const fs::path& dir, const std::string& prefix) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    auto name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.insert(name);
  }
  return names;
}

// Sets the modification time `seconds` into the past (of a link itself, not its target).
void make_old(const fs::path& path, int seconds) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - seconds;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(FileReplace, KilledWritersLeavePrivateTemporariesThatTheNextRewriteRemovesOnceStale) {
  TempDir dir;
  const auto config = dir / "orvane-center.yaml";
  const auto other = dir / "other.yaml";
  write_file(config, "old\n");
  write_file(other, "other\n");
  fs::permissions(config, fs::perms(0644));
  const std::string prefix = ".orvane-center.yaml.tmp-";

  kill_writer_mid_write(config);
  auto first = names_starting_with(dir.path(), prefix);
  ASSERT_EQ(first.size(), 1u) << "the killed writer left no temporary file";
  const auto stale = dir / *first.begin();
  EXPECT_EQ(stale.filename().string().size(), prefix.size() + 6);
  EXPECT_EQ(mode_of(stale), 0600u);  // never readable by others, whatever the file's own mode
  EXPECT_EQ(read_file(config), "old\n");

  make_old(stale, 120);
  kill_writer_mid_write(config);  // removes the stale one first, then leaves its own
  auto second = names_starting_with(dir.path(), prefix);
  ASSERT_EQ(second.size(), 1u);
  const auto fresh = dir / *second.begin();
  EXPECT_NE(fresh, stale);

  // Another file's stale temporary and a young one of this file are kept.
  kill_writer_mid_write(other);
  auto others = names_starting_with(dir.path(), ".other.yaml.tmp-");
  ASSERT_EQ(others.size(), 1u);
  make_old(dir / *others.begin(), 120);
  make_old(fresh, 30);

  ASSERT_TRUE(platform::replace_file_contents(config, "new\n"));
  EXPECT_EQ(read_file(config), "new\n");
  EXPECT_EQ(mode_of(config), 0644u);
  EXPECT_EQ(names_starting_with(dir.path(), prefix), std::set<std::string>{fresh.filename().string()});
  EXPECT_EQ(names_starting_with(dir.path(), ".other.yaml.tmp-").size(), 1u);

  make_old(fresh, 61);
  ASSERT_TRUE(platform::replace_file_contents(config, "newer\n"));
  EXPECT_TRUE(names_starting_with(dir.path(), prefix).empty());
}

TEST(FileReplace, OnlyRegularFilesOfTheExactPatternAreRemoved) {
  TempDir dir;
  const auto config = dir / "c.yaml";
  write_file(config, "a\n");
  const std::string kept[] = {".c.yaml.tmp-abc",       // too short
                              ".c.yaml.tmp-abcdefg",   // too long
                              "c.yaml.tmp-abcdef",     // no leading dot
                              ".c.yaml.bak-abcdef"};   // another mark
  for (const auto& name : kept) {
    write_file(dir / name, "keep");
    make_old(dir / name, 3600);
  }
  fs::create_directory(dir / ".c.yaml.tmp-dir123");
  fs::create_symlink(config, dir / ".c.yaml.tmp-link12");
  make_old(dir / ".c.yaml.tmp-dir123", 3600);
  make_old(dir / ".c.yaml.tmp-link12", 3600);
  ASSERT_TRUE(platform::replace_file_contents(config, "b\n"));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir / ".c.yaml.tmp-dir123"));
  EXPECT_TRUE(fs::is_symlink(dir / ".c.yaml.tmp-link12"));
}

TEST(FileReplace, PermissionsOfNewAndExistingFiles) {
  TempDir dir;
  const auto kept = dir / "kept";
  write_file(kept, "old");
  ::chmod(kept.c_str(), 0644);
  ASSERT_TRUE(platform::replace_file_contents(kept, "new"));
  EXPECT_EQ(read_file(kept), "new");
  EXPECT_EQ(mode_of(kept), 0644u);

  const auto fresh = dir / "fresh";
  ASSERT_TRUE(platform::replace_file_contents(fresh, "x"));
  EXPECT_EQ(mode_of(fresh), 0600u);

  const auto key = dir / "key";
  write_file(key, "old");
  ::chmod(key.c_str(), 0644);
  ASSERT_TRUE(platform::replace_file_contents(key, "secret", platform::FileAccess::owner_only));
  EXPECT_EQ(read_file(key), "secret");
  EXPECT_EQ(mode_of(key), 0600u);
  ASSERT_TRUE(platform::replace_file_contents(dir / "new-key", "s", platform::FileAccess::owner_only));
  EXPECT_EQ(mode_of(dir / "new-key"), 0600u);
  // Nothing but the targets is left in the directory.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 4u);
}

}  // namespace
