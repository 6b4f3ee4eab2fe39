#include "platform/signal_event.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stop_token>

using namespace orvane;

namespace {

TEST(SignalEvent, EachArrivalWakesOneWait) {
  ASSERT_TRUE(platform::install_signal_event(SIGUSR1));
  ASSERT_TRUE(platform::install_signal_event(SIGUSR1));  // a second install is harmless
  ::raise(SIGUSR1);
  ::raise(SIGUSR1);
  EXPECT_TRUE(platform::wait_signal_event(SIGUSR1, {}));
  EXPECT_TRUE(platform::wait_signal_event(SIGUSR1, {}));

  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(platform::wait_signal_event(SIGUSR1, stop.get_token()));  // nothing pending, stop requested
  EXPECT_FALSE(platform::wait_signal_event(SIGWINCH, {}));               // never installed
}

TEST(SignalEvent, AnyOfSeveralGivesTheOneThatArrived) {
  ASSERT_TRUE(platform::install_signal_event(SIGUSR1));
  ASSERT_TRUE(platform::install_signal_event(SIGALRM));
  const int watched[] = {SIGUSR1, SIGALRM, SIGPROF};  // SIGPROF has no handler and is left out
  ::raise(SIGALRM);
  EXPECT_EQ(platform::wait_any_signal_event(watched, {}), SIGALRM);
  ::raise(SIGUSR1);
  EXPECT_EQ(platform::wait_any_signal_event(watched, {}), SIGUSR1);

  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(platform::wait_any_signal_event(watched, stop.get_token()), 0);
  const int none_installed[] = {SIGPROF, SIGWINCH};
  EXPECT_EQ(platform::wait_any_signal_event(none_installed, {}), 0);
}

// A service manager may start the program with standard input closed; the
// signal's pipe then takes descriptor 0 and must still deliver.
TEST(SignalEvent, DeliversWithStandardInputClosed) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(STDIN_FILENO);
    if (!platform::install_signal_event(SIGUSR2)) ::_exit(2);
    ::raise(SIGUSR2);
    ::_exit(platform::wait_signal_event(SIGUSR2, {}) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// With a handler installed, the process still ends as the signal's default
// action would end it; a signal whose default leaves the process running ends
// it with 128 + its number.
TEST(SignalEvent, EndBySignalEndsTheProcessAsItsDefaultAction) {
  struct Case {
    int signo;
    bool by_signal;
  };
  for (const Case& c : {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGWINCH, false}}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!platform::install_signal_event(c.signo)) ::_exit(2);
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, c.signo);
      ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);  // also when the caller blocks it
      platform::end_by_signal(c.signo);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (c.by_signal) {
      ASSERT_TRUE(WIFSIGNALED(status)) << c.signo;
      EXPECT_EQ(WTERMSIG(status), c.signo);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << c.signo;
      EXPECT_EQ(WEXITSTATUS(status), 128 + c.signo);
    }
  }
}

}  // namespace
