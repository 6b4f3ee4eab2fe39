// HTTP/1.1 server shared by our programs: the route table of http_router.h,
// keep-alive, request bodies decoded from zstd with a size limit on the decoded
// bytes, an optional cross-origin layer that allows every origin, a cap on open
// connections, and a graceful stop.
//
// Input that is not a usable HTTP/1.x request gets an answer before the
// connection closes: a malformed request line or header field 400, a header
// block over HEADER_LIMIT 431, an HTTP/1.1 request without exactly one Host
// field 400 (see ServerOptions::refuse_missing_host), and a body with more
// than one content coding 415; for a route that leaves the body to the layer,
// also a body over the route's limit 413. The router's checks do not see these.
// A body is framed by Content-Length or by a lone final "chunked" transfer
// coding on HTTP/1.1, nothing else: a Transfer-Encoding beside Content-Length,
// on HTTP/1.0 or not ending in one "chunked" is answered 400, another coding
// before "chunked" 501, and chunk extensions or a trailer over HEADER_LIMIT
// 400; each of these closes the connection, so that no body is read as a
// request.
// Each worker thread runs an event loop of its own; a new connection is
// given to the next worker in turn and stays on it, with its handlers and
// whatever they await. Handlers release their worker at each co_await, so one
// worker serves many waiting requests; a synchronous function that blocks holds
// its worker and the other connections on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/http_router.h"
#include "common/http_types.h"

namespace orvane::http {

inline constexpr std::size_t DEFAULT_MAX_CONNECTIONS = 4096;
// Largest request line and header block together; beyond it the answer is 431.
inline constexpr std::size_t HEADER_LIMIT = 8 * 1024;

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system picks one; port() tells which
  unsigned threads = 0;    // worker threads; 0: one per hardware thread
  // Answer preflight requests and mark every answer to a request with an Origin
  // header as readable by any origin ("*").
  bool allow_any_origin = false;
  // Open connections at most; further ones wait in the listen queue until one
  // ends. Keep it well under the process's descriptor limit.
  std::size_t max_connections = DEFAULT_MAX_CONNECTIONS;
  // An HTTP/1.1 request without Host is answered 400. When false it is
  // handled like any other (the program's own rules then decide); two or more
  // Host fields are refused with 400 either way.
  bool refuse_missing_host = true;
  // While a request is handled, watch its connection and mark the request
  // (Request::client_gone) when the client closes or resets it, so that work
  // nobody will read can be dropped. A client that sends its next request
  // before the answer is no longer watched for that request.
  bool notice_client_gone = false;
};

// "404 Not Found": the code and its standard reason phrase; the code alone
// for a code that has none.
std::string status_text(unsigned status);

class Server {
 public:
  Server(Router router, ServerOptions options);
  ~Server();  // stops the server if still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts the worker threads. Fails with the socket layer's
  // description when the address cannot be bound.
  Status start();
  // The two halves of start(): bind() opens the listening socket, so
  // connections queue from then on; serve() starts answering them.
  Status bind();
  void serve();
  // The bound port (valid after a successful start).
  std::uint16_t port() const;
  // Stops on SIGINT or SIGTERM (call before start).
  void stop_on_signals();
  // Asks the server to stop: no new connections; safe from any thread, handlers included.
  void request_stop();
  // Blocks until a stop was requested, lets requests in progress finish (up to
  // a grace period), then ends the workers. Not for use inside a handler.
  void wait();
  // request_stop() then wait().
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::http
