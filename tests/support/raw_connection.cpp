/*
 * Keeps one TCP connection to a local server and a buffer of bytes received but not yet returned.
 * read_response and closed_by_peer work from that buffer, and fill tops it up until a deadline, so
 * bytes of a second response that arrive with the first stay queued for the next call.
 */
#include "support/raw_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

#include "support/loopback.h"

namespace orvane::test {

RawConnection::RawConnection(std::uint16_t port) : fd_(connect_to_loopback(port)) {
  if (fd_ < 0) throw std::runtime_error("cannot connect to port " + std::to_string(port));
}

RawConnection::~RawConnection() { ::close(fd_); }

void RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // One poll waits for the remaining time, then one recv takes whatever is ready, up to 64 KiB.
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> RawConnection::read_response(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  std::size_t length = 0;
  std::string head = pending_.substr(0, end);
  // A lowercased copy of the head makes the header search case-insensitive.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
    length = std::stoul(head.substr(at + 17));
  // Without Content-Length the body counts as empty; a head ending at 40 with length 5 needs 40 +
  // 4 + 5 = 49 bytes.
  std::size_t total = end + 4 + length;
  while (pending_.size() < total)
    if (!fill(deadline)) return std::nullopt;
  std::string response = pending_.substr(0, total);
  // Only this response is removed, so pipelined bytes behind it remain for the next read.
  pending_.erase(0, total);
  return response;
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[1];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // A reset (the peer closed with our bytes unread) counts as closed as well.
  return pending_.empty() && (n == 0 || (n < 0 && errno == ECONNRESET));
}

}  // namespace orvane::test
