#include "platform/file_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/paths.h"

using namespace orvane;
using orvane::test::read_file;
using orvane::test::TempDir;
using orvane::test::write_file;

namespace {

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(ReplaceFileContents, PermissionsOfNewAndExistingFiles) {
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
