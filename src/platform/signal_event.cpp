/*
 * Turns signals into pipe events. install_signal_event gives a signal a non-blocking pipe and a
 * handler that writes one byte to it, and waiters poll the read ends. installed is set only after
 * both descriptors are stored, and both the handler and the waiters check it.
 * wait_any_signal_event adds an eventfd that a stop callback writes to, so a stop request also
 * wakes the poll.
 */
#include "platform/signal_event.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::platform {
namespace {

// The arrays are indexed by signal number, so only 1 to 64 are accepted.
constexpr int MAX_SIGNAL = 65;
// Descriptor 0 is a valid pipe end when standard input is closed, so whether a
// signal is set up is kept apart from its descriptors.
std::array<std::atomic<bool>, MAX_SIGNAL> installed{};
std::array<std::atomic<int>, MAX_SIGNAL> read_ends{};
std::array<std::atomic<int>, MAX_SIGNAL> write_ends{};
std::mutex install_mutex;

// Runs in signal context, so it only loads atomics and writes one byte. It restores errno so the
// interrupted code keeps its own value. On a full pipe the non-blocking write fails and that
// arrival is dropped.
void on_signal(int signo) {
  int saved = errno;
  if (installed[signo].load()) {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(write_ends[signo].load(), &byte, 1);
  }
  errno = saved;
}

}  // namespace

Status install_signal_event(int signo) {
  if (signo <= 0 || signo >= MAX_SIGNAL) return fail("signal number out of range");
  std::lock_guard lock(install_mutex);
  if (installed[signo].load()) return {};
  int fds[2];
  // O_NONBLOCK keeps the handler from blocking on a full pipe, and O_CLOEXEC keeps both ends out
  // of programs started later.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(strerror(errno));
  read_ends[signo] = fds[0];
  write_ends[signo] = fds[1];
  installed[signo] = true;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART resumes system calls the signal interrupts instead of failing them with EINTR.
  action.sa_flags = SA_RESTART;
  if (::sigaction(signo, &action, nullptr) != 0) {
    int error = errno;
    installed[signo] = false;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(strerror(error));
  }
  return {};
}

bool wait_signal_event(int signo, std::stop_token stop) {
  const int one[] = {signo};
  return wait_any_signal_event(one, stop) == signo;
}

int wait_any_signal_event(std::span<const int> signos, std::stop_token stop) {
  // The signals' pipes, then the stop wake-up last.
  std::vector<pollfd> fds;
  std::vector<int> sources;
  for (int signo : signos) {
    if (signo <= 0 || signo >= MAX_SIGNAL || !installed[signo].load()) continue;
    fds.push_back({read_ends[signo].load(), POLLIN, 0});
    sources.push_back(signo);
  }
  // None of the signals has a handler, so nothing could ever arrive; returning here avoids
  // blocking forever.
  if (sources.empty()) return 0;
  int wake = ::eventfd(0, EFD_CLOEXEC);
  // Without the wake-up descriptor a stop request could not be noticed, so the wait gives up and
  // reports 0.
  if (wake < 0) return 0;
  fds.push_back({wake, POLLIN, 0});
  int arrived = 0;
  {
    // If stop was already requested, the callback runs at once here and the loop below does not
    // run.
    std::stop_callback on_stop(stop, [wake] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    });
    while (arrived == 0 && !stop.stop_requested()) {
      for (auto& fd : fds) fd.revents = 0;
      int rc = ::poll(fds.data(), fds.size(), -1);
      // A signal that interrupts poll restarts the wait, and the byte it wrote is seen on the next
      // pass.
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) break;
      for (std::size_t i = 0; i < sources.size() && arrived == 0; ++i) {
        char byte;
        // Each read takes one byte, so two arrivals give two returns. When several signals are
        // ready, the first in `signos` order wins.
        if ((fds[i].revents & POLLIN) && ::read(fds[i].fd, &byte, 1) == 1) arrived = sources[i];
      }
    }
  }  // the callback is gone before its descriptor closes
  ::close(wake);
  return arrived;
}

void end_by_signal(int signo) {
  struct sigaction action {};
  // The default action followed by raise ends the process by the signal itself, so a parent sees
  // that signal as the cause.
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signo, &action, nullptr);
  // The signal is unblocked in this thread; otherwise raise would leave it pending and fall
  // through to _exit.
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signo);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signo);
  ::_exit(128 + signo);
}

}  // namespace orvane::platform
