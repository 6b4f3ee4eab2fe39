// A plain TCP connection to a local server for tests that need exact bytes on
// the wire: several requests on one connection, malformed requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orvane::test {

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; throws std::runtime_error when that fails.
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(const std::string& bytes);
  // One whole response (headers and a Content-Length body); nullopt when the
  // peer closed first or nothing came within `limit`.
  std::optional<std::string> read_response(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether the peer closes the connection, with no further bytes, within `limit`.
  bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  // Reads more bytes into pending_; false on close, error or time-out.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
};

}  // namespace orvane::test
