// Reading one request from a connection of the HTTP server (http_server.cpp):
// the header, the layer's own refusals, then the body within its route's limit.
// Internal to the HTTP layer.
#pragma once

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "common/http_router.h"
#include "common/http_server.h"

namespace orvane::http {

// A connection that sends nothing for this long is closed.
inline constexpr auto IDLE_LIMIT = std::chrono::seconds(30);

// One request read from the connection, with what the answer depends on.
struct IncomingRequest {
  Request req;
  unsigned version = 11;
  bool keep_alive = true;
  bool is_preflight = false;
  // The body was refused unread: after the answer, drop what the client
  // still sends so it sees the answer rather than a reset.
  bool drain = false;
  std::optional<Router::Match> match;
  std::optional<Response> early;  // an answer decided while reading
};

// Reads the next request: its header, then its body within the route's limit.
// Nothing when the connection ended, broke or stayed idle. `peer` is the
// client's address as Request::peer gives it.
boost::asio::awaitable<std::optional<IncomingRequest>> read_request(boost::beast::tcp_stream& stream,
                                                                    boost::beast::flat_buffer& buffer,
                                                                    const std::string& peer, const Router& router,
                                                                    const ServerOptions& options);

}  // namespace orvane::http
