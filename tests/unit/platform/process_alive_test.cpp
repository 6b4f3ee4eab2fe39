#include "platform/process_alive.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include "support/process.h"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(ProcessAlive, RunningEndedAndZombieProcesses) {
  EXPECT_TRUE(process_exists(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(process_exists(1));  // init, owned by another user when we are not root

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(process_exists(static_cast<std::uint32_t>(child)));
  ::kill(child, SIGKILL);
  // Ended but not reaped: a zombie counts as gone.
  EXPECT_TRUE(test::wait_until([&] { return !process_exists(static_cast<std::uint32_t>(child)); }, 10s));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(process_exists(static_cast<std::uint32_t>(child)));
}

TEST(ProcessAlive, IdsThatNameNoSingleProcess) {
  EXPECT_FALSE(process_exists(0));
  EXPECT_FALSE(process_exists(static_cast<std::uint32_t>(INT_MAX) + 1));
  EXPECT_FALSE(process_exists(UINT32_MAX));
}

}  // namespace
}  // namespace orvane::platform
