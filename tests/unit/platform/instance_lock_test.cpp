/*
 * Tests the single-instance lock, whose file is "<name>.lock" in the directory given by
 * platform::INSTANCE_LOCK_DIRECTORY_VARIABLE. Only one holder per name may have the lock, even
 * within one process. Resetting the returned holder releases it. The file is left behind, always
 * has mode 0644, and stays locked even while a child started in a new session is running. A lock
 * path that cannot be opened, such as a dangling symlink or a missing directory, counts as another
 * instance running.
 */
#include "platform/instance_lock.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/paths.h"
#include "support/scoped_env.h"

using namespace orvane;
using orvane::test::ScopedEnv;
using orvane::test::TempDir;

namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // This member is declared after dir_ so that the temporary directory exists before its path is
  // placed in the variable.
  ScopedEnv lock_dir_{platform::INSTANCE_LOCK_DIRECTORY_VARIABLE, dir_.path().string()};
};

TEST_F(InstanceLockTest, OneHolderAtATimeAndTheLockGoesWithTheHolder) {
  EXPECT_EQ(platform::instance_lock_path("OrvaneUtility"), dir_ / "OrvaneUtility.lock");
  auto first = platform::try_lock_single_instance("OrvaneUtility");
  ASSERT_TRUE(first);
  // A second attempt by the same process on a held name fails, while a different name has a
  // separate lock.
  EXPECT_FALSE(platform::try_lock_single_instance("OrvaneUtility"));
  EXPECT_TRUE(platform::try_lock_single_instance("Other"));
  first.reset();
  // The file stays behind and is simply locked again.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "OrvaneUtility.lock"));
  EXPECT_TRUE(platform::try_lock_single_instance("OrvaneUtility"));
}

TEST_F(InstanceLockTest, LockFileIsOpenForEveryUserWhateverTheUmask) {
  // Under umask 077 a plain create would give 0600, so the expected 0644 shows the mode is set
  // explicitly.
  mode_t old = ::umask(077);
  auto lock = platform::try_lock_single_instance("OrvaneUtility");
  ::umask(old);
  ASSERT_TRUE(lock);
  auto perms = std::filesystem::status(dir_ / "OrvaneUtility.lock").permissions();
  EXPECT_EQ(perms, std::filesystem::perms(0644));
}

TEST_F(InstanceLockTest, ChildrenDoNotInheritTheLock) {
  auto lock = platform::try_lock_single_instance("OrvaneUtility");
  ASSERT_TRUE(lock);
  // The child starts while the lock is held; it must not keep the lock alive after the holder is
  // reset.
  auto child = platform::spawn_in_new_session("sleep", {"30"});
  ASSERT_TRUE(child) << child.error().message;
  lock.reset();
  EXPECT_TRUE(platform::try_lock_single_instance("OrvaneUtility"));
  (void)child->kill();
  (void)child->wait();
}

TEST_F(InstanceLockTest, UnopenableLockFileCountsAsRunning) {
  // The symlink's target does not exist, and the failed attempt must not create it through the
  // link.
  std::filesystem::create_symlink(dir_ / "elsewhere", dir_ / "Linked.lock");
  EXPECT_FALSE(platform::try_lock_single_instance("Linked"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
  // A lock directory that does not exist also makes the attempt fail.
  ScopedEnv missing{platform::INSTANCE_LOCK_DIRECTORY_VARIABLE, (dir_ / "absent").string()};
  EXPECT_FALSE(platform::try_lock_single_instance("OrvaneUtility"));
}

}  // namespace
