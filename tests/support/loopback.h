// TCP sockets on 127.0.0.1 for tests and stand-ins. The descriptors are plain
// file descriptors that the caller owns and closes.
#pragma once

#include <cstdint>

namespace orvane::test {

// A connected socket to 127.0.0.1:port (close-on-exec); -1 when the
// connection fails.
int connect_to_loopback(std::uint16_t port);

// A socket listening on 127.0.0.1:port (0 picks a free port; close-on-exec)
// with SO_REUSEADDR and the given backlog; -1 with errno set when that fails.
int listen_on_loopback(std::uint16_t port, int backlog);

// The local port `fd` is bound to; 0 when it cannot be read.
std::uint16_t bound_port(int fd);

}  // namespace orvane::test
