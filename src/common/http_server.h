// HTTP/1.1 server shared by our programs: exact-path routing with "{name}"
// segments, keep-alive, request bodies decoded from zstd with a size limit on the
// decoded bytes, an optional cross-origin layer that allows every origin, a cap
// on open connections, and a graceful stop.
//
// Input that is not a usable HTTP/1.x request gets an answer before the
// connection closes: a malformed request line or header field 400, a header
// block over HEADER_LIMIT 431, an HTTP/1.1 request without exactly one Host
// field 400 (see ServerOptions::refuse_missing_host), and a body with more
// than one content coding 415. Handlers run on the server's worker threads: a synchronous
// handler that blocks holds its worker; an asynchronous one (a coroutine, see
// http_types.h) releases it at each co_await, so one worker serves many
// waiting requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/http_types.h"

namespace orvane::http {

inline constexpr std::size_t DEFAULT_MAX_CONNECTIONS = 4096;
// Largest request line and header block together; beyond it the answer is 431.
inline constexpr std::size_t HEADER_LIMIT = 8 * 1024;

struct RouteOptions {
  // Largest body (after decoding) the route takes; beyond it the answer is 413.
  std::size_t body_limit = DEFAULT_BODY_LIMIT;
  // The handler reads the decoded query: a query string that cannot be decoded
  // is answered 400 before the handler runs.
  bool takes_query = false;
};

// The route table. Paths are exact (no trailing-slash or case folding); a segment
// written "{name}" matches any one non-empty segment and hands it, percent-decoded,
// to the handler under that name (a segment that does not decode to UTF-8 text is
// answered 400 before the handler runs). Routes are tried in the order they were added;
// the first whose method and path both match is taken.
class Router {
 public:
  void add(std::string method, std::string pattern, Handler handler, RouteOptions options = {});
  void add_async(std::string method, std::string pattern, AsyncHandler handler, RouteOptions options = {});

  struct Route {
    std::string method;
    std::vector<std::string> segments;  // pattern split at "/"
    Handler handler;              // set for a synchronous route
    AsyncHandler async_handler;   // set for an asynchronous route
    RouteOptions options;
  };
  struct Match {
    const Route* route;
    RouteParams params;
  };
  // The route for a method and a raw (not decoded) path, if any.
  std::optional<Match> match(std::string_view method, std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

// A program's own request handling, used in place of the route table (see
// ServerOptions::dispatch). It gets every request as it arrived: the path not
// decoded, the body with its content coding still applied. `body_too_large` is
// true when the body on the wire was longer than ServerOptions::dispatch_body_limit;
// the body is then empty and the connection is closed after the answer.
using Dispatch = std::function<Response(Request& request, bool body_too_large)>;
// The same as a coroutine: its waits leave the worker free.
using AsyncDispatch = std::function<Task<Response>(Request& request, bool body_too_large)>;

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system picks one; port() tells which
  unsigned threads = 0;    // worker threads; 0: one per hardware thread
  // Answer preflight requests and mark every answer to a request with an Origin
  // header as readable by any origin ("*").
  bool allow_any_origin = false;
  // When set, every request goes to this function and the router is not used
  // (nor the cross-origin layer, nor the zstd decoding of the routes).
  Dispatch dispatch{};
  // The same as a coroutine; used when `dispatch` is not set.
  AsyncDispatch async_dispatch{};
  // With `dispatch` or `async_dispatch`: the longest body read from the wire.
  std::size_t dispatch_body_limit = DEFAULT_BODY_LIMIT;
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
