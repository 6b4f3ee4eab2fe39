/*
 * Implements the supervisor's waits. wait_for_port repeats port_answers, a non-blocking loopback
 * connect, with sleep_unless_stopped between attempts. It stops when a connection succeeds, the
 * overall limit passes or the stop token fires.
 */
#include "service/health.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

namespace orvane::service {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// One connection attempt with a time limit; the stop request is looked at
// every 100 ms so an abandoned run does not linger here.
bool port_answers(std::uint16_t port, std::chrono::milliseconds limit, std::stop_token stop) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // A loopback connect can complete at once; EINPROGRESS means it is pending, and any other error,
  // such as a refused port, returns false without waiting.
  if (rc == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    auto deadline = Clock::now() + limit;
    while (!stop.stop_requested()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      // Each poll waits at most 100 ms so a stop request is seen; an interrupted poll just loops.
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0) {
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        // Writability alone does not mean success; SO_ERROR holds the result of the pending
        // connect.
        connected = error == 0;
        break;
      }
    }
  }
  ::close(fd);
  return connected;
}

std::string debug_duration(std::chrono::nanoseconds duration) {
  using namespace std::chrono;
  auto ns = duration.count();
  // Examples: 30 s gives "30s", 1.5e9 ns gives "1.5s", 5e8 ns gives "500ms", 2500 ns gives
  // "2.5µs", and zero gives "0s".
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns >= 1'000'000'000) return fmt::format("{}s", static_cast<double>(ns) / 1e9);
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  if (ns >= 1'000'000) return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
  if (ns >= 1'000) return fmt::format("{}µs", static_cast<double>(ns) / 1e3);
  return fmt::format("{}ns", ns);
}

bool sleep_unless_stopped(std::chrono::nanoseconds duration, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is always false and nothing else notifies this local variable, so the wait ends
  // only on the timeout or on the stop callback.
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

Status wait_for_port(std::uint16_t port, const ReadinessTimings& timings, std::stop_token stop) {
  auto start = Clock::now();
  while (true) {
    if (stop.stop_requested()) return fail("abandoned");
    // The limit is checked only before an attempt, so the total can pass it by up to one attempt
    // plus one pause.
    if (Clock::now() - start > timings.limit)
      return fail(fmt::format("Timeout waiting for port {} after {}", port, debug_duration(timings.limit)));
    if (port_answers(port, timings.attempt, stop)) return {};
    if (!sleep_unless_stopped(timings.pause, stop)) return fail("abandoned");
  }
}

}  // namespace orvane::service
