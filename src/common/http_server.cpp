#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

// g++ 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/http_server.h"

#include <sys/socket.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/text.h"
#include "common/utf8.h"

namespace orvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A connection that sends nothing for this long is closed.
constexpr auto IDLE_LIMIT = std::chrono::seconds(30);
// How long a stop waits for requests in progress.
constexpr auto STOP_GRACE = std::chrono::seconds(10);
// After a failed accept (out of descriptors, say): the pause before the next
// try, so the loop does not spin while the cause lasts.
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(100);
// With max_connections open: how often the accept loop looks for a free place.
constexpr auto CAPACITY_POLL = std::chrono::milliseconds(20);

// After refusing an oversized body: how long and how much of the rest we read
// and drop, so the client sees our answer instead of a reset connection.
constexpr auto DRAIN_TIME = std::chrono::seconds(2);
constexpr std::size_t DRAIN_BYTES = 64 * 1024 * 1024;

constexpr std::string_view TOO_LARGE_TEXT = "A payload reached size limit.";
constexpr std::string_view BAD_ENCODING_TEXT = "Can not decode content-encoding.";
constexpr std::string_view MALFORMED_TEXT = "Malformed request.";
constexpr std::string_view HEADER_TOO_LARGE_TEXT = "Request header fields too large.";
constexpr std::string_view NO_HOST_TEXT = "A request must have one Host header.";
constexpr std::string_view CODINGS_TEXT = "Only one content-encoding is supported.";

// Whether a failed header or body read was the client's bad input (which gets
// an answer) rather than a connection that ended or broke (which does not).
bool is_bad_input(const beast::error_code& ec) {
  if (ec.category() != beast::error_code(bhttp::error::bad_method).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_more &&
         ec != bhttp::error::need_buffer && ec != bhttp::error::buffer_overflow && ec != bhttp::error::stale_parser &&
         ec != bhttp::error::short_read && ec != bhttp::error::end_of_chunk && ec != bhttp::error::body_limit;
}

// The number of content codings a request names over all its Content-Encoding fields.
std::size_t coding_count(const Headers& headers) {
  std::size_t count = 0;
  for (const std::string& value : headers.get_all("Content-Encoding")) {
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      if (!trim(rest.substr(0, comma)).empty()) ++count;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return count;
}

std::vector<std::string> split_path(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string> out;
  for (;;) {
    std::size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

bool is_param(const std::string& segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

enum class Decoded { ok, bad, too_large };

// Decodes a zstd body (one or more frames), stopping as soon as the output
// would pass `limit`, so a small body cannot make us hold a huge one.
Decoded zstd_decode(std::string_view in, std::size_t limit, std::string& out) {
  if (in.empty()) return Decoded::ok;
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return Decoded::bad;
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  for (;;) {
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    std::size_t ret = ZSTD_decompressStream(ctx.get(), &output, &input);
    if (ZSTD_isError(ret)) return Decoded::bad;
    if (out.size() + output.pos > limit) return Decoded::too_large;
    out.append(chunk.data(), output.pos);
    if (input.pos == input.size) {
      if (ret == 0) return Decoded::ok;  // the last frame is complete
      // No input left and room to spare: the decoder waits for bytes that never come.
      if (output.pos < output.size) return Decoded::bad;
    }
  }
}

std::string format_peer(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  std::string text = address.to_string();
  if (address.is_v6()) text = "[" + text + "]";
  return text + ":" + std::to_string(ep.port());
}

void split_target(Request& req) {
  std::string_view target = req.target;
  std::size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (req.path.empty()) req.path = "/";
  if (q != std::string_view::npos) {
    req.has_query = true;
    req.raw_query = std::string(target.substr(q + 1));
    if (auto decoded = parse_query(req.raw_query))
      req.query = std::move(*decoded);
    else
      req.query_error = std::move(decoded.error());
  }
}

// The value of the first `name` field of a header block as sent: from after the
// blanks that follow the colon to the line end, trailing blanks kept (the parsed
// header drops them). Nothing when the field is absent or continued on the next
// line (obsolete folding), where the parsed value serves.
std::optional<std::string> field_as_sent(std::string_view head, std::string_view name) {
  std::size_t at = head.find("\r\n");  // past the request line
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) break;
    const std::string_view line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) {
      const char next = end + 2 < head.size() ? head[end + 2] : '\r';
      if (next == ' ' || next == '\t') return std::nullopt;
      std::string_view value = line.substr(colon + 1);
      value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
      return std::string(value);
    }
    at = end;
  }
  return std::nullopt;
}

}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler, RouteOptions options) {
  routes_.push_back(Route{std::move(method), split_path(pattern), std::move(handler), {}, options});
}

void Router::add_async(std::string method, std::string pattern, AsyncHandler handler, RouteOptions options) {
  routes_.push_back(Route{std::move(method), split_path(pattern), {}, std::move(handler), options});
}

std::optional<Router::Match> Router::match(std::string_view method, std::string_view path) const {
  // Decoded once for all routes; a non-empty segment never decodes to an empty one.
  std::vector<std::string> segments = split_path(path);
  for (std::string& segment : segments) segment = percent_decode(segment);
  for (const Route& route : routes_) {
    if (route.method != method || route.segments.size() != segments.size()) continue;
    RouteParams params;
    bool ok = true;
    for (std::size_t i = 0; ok && i < segments.size(); ++i) {
      const std::string& want = route.segments[i];
      if (is_param(want)) {
        ok = !segments[i].empty();
        if (ok) params[want.substr(1, want.size() - 2)] = segments[i];
      } else {
        ok = want == segments[i];
      }
    }
    if (ok) return Match{&route, std::move(params)};
  }
  return std::nullopt;
}

struct Server::Impl {
  // Declared before the io_context: connection frames that the io_context
  // destroys still count themselves out here.
  std::mutex mutex;
  std::condition_variable cv;
  bool stop_requested = false;
  int active = 0;
  std::mutex join_mutex;
  std::atomic<std::size_t> connections{0};  // open connections, for max_connections

  Router router;
  ServerOptions options;
  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> accept_strand{ioc.get_executor()};
  tcp::acceptor acceptor{accept_strand};
  std::optional<asio::signal_set> signals;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;

  Impl(Router r, ServerOptions o) : router(std::move(r)), options(std::move(o)) {}

  // Counts one request in progress for the graceful stop.
  struct ActiveScope {
    Impl& impl;
    explicit ActiveScope(Impl& i) : impl(i) {
      std::lock_guard lock(impl.mutex);
      ++impl.active;
    }
    ~ActiveScope() {
      std::lock_guard lock(impl.mutex);
      --impl.active;
      impl.cv.notify_all();
    }
  };

  bool stopping() {
    std::lock_guard lock(mutex);
    return stop_requested;
  }

  // One open connection, counted from its accept until its session frame ends.
  class ConnectionSlot {
   public:
    explicit ConnectionSlot(Impl& impl) : impl_(&impl) { ++impl.connections; }
    ConnectionSlot(ConnectionSlot&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
      if (impl_ != nullptr) --impl_->connections;
    }

   private:
    Impl* impl_;
  };

  asio::awaitable<void> accept_loop() {
    asio::steady_timer pause(accept_strand);
    for (;;) {
      beast::error_code ec;
      if (connections.load() >= options.max_connections) {
        // Full: new connections wait in the listen queue.
        pause.expires_after(CAPACITY_POLL);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!acceptor.is_open()) co_return;
        continue;
      }
      tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(ioc),
                                                           asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
        pause.expires_after(ACCEPT_RETRY);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!acceptor.is_open()) co_return;
        continue;
      }
      auto executor = socket.get_executor();
      asio::co_spawn(executor, session(std::move(socket), ConnectionSlot(*this)), asio::detached);
    }
  }

  void add_cors(const Request& req, Response& res) {
    if (!options.allow_any_origin || !req.headers.has("Origin")) return;
    res.headers.set("Access-Control-Allow-Origin", "*");
    res.headers.add("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  }

  Response preflight(const Request& req) {
    Response res = Response::empty(200);
    res.headers.set("Access-Control-Allow-Origin", "*");
    res.headers.set("Access-Control-Allow-Methods", req.headers.get("Access-Control-Request-Method").value_or(""));
    if (auto wanted = req.headers.get("Access-Control-Request-Headers"))
      res.headers.set("Access-Control-Allow-Headers", *wanted);
    res.headers.set("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    return res;
  }

  // The inputs the route takes, decoded; the answer to send instead when one cannot be.
  std::optional<Response> extract(Request& req, const Router::Match& match) {
    // The inputs the handler takes must decode before it runs.
    for (const auto& [name, value] : match.params) {
      if (!is_valid_utf8(value)) return Response::text(400, "Path deserialize error: {" + name + "} is not UTF-8 text");
    }
    if (match.route->options.takes_query && !req.query_error.empty())
      return Response::text(400, "Query deserialize error: " + req.query_error);
    auto coding = req.headers.get("Content-Encoding");
    if (coding && iequals(*coding, "zstd")) {
      std::string decoded;
      switch (zstd_decode(req.body, match.route->options.body_limit, decoded)) {
        case Decoded::bad:
          return Response::text(400, std::string(BAD_ENCODING_TEXT));
        case Decoded::too_large:
          return Response::text(413, std::string(TOO_LARGE_TEXT));
        case Decoded::ok:
          req.body = std::move(decoded);
          req.headers.remove("Content-Encoding");
          break;
      }
    }
    return std::nullopt;
  }

  // Runs the route's handler; one that throws answers 500.
  static asio::awaitable<Response> dispatch(const Request& req, const Router::Match& match) {
    const Router::Route& route = *match.route;
    try {
      if (route.async_handler) co_return co_await route.async_handler(req, match.params);
      co_return route.handler(req, match.params);
    } catch (...) {
    }
    co_return Response::empty(500);
  }

  bool has_own_dispatch() const { return options.dispatch || options.async_dispatch; }

  Response call_dispatch(Request& req, bool body_too_large) {
    try {
      return options.dispatch(req, body_too_large);
    } catch (...) {
      return Response::empty(500);
    }
  }

  asio::awaitable<Response> call_async_dispatch(Request& req, bool body_too_large) {
    try {
      co_return co_await options.async_dispatch(req, body_too_large);
    } catch (...) {
    }
    co_return Response::empty(500);
  }

  static asio::awaitable<void> drain_input(beast::tcp_stream& stream) {
    std::vector<char> sink(64 * 1024);
    std::size_t total = 0;
    stream.expires_after(DRAIN_TIME);
    while (total < DRAIN_BYTES) {
      beast::error_code ec;
      total += co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
  }

  // One request read from the connection, with what the answer depends on.
  struct Exchange {
    Request req;
    unsigned version = 11;
    bool keep_alive = true;
    bool is_preflight = false;
    // The body was refused unread: after the answer, drop what the client
    // still sends so it sees the answer rather than a reset.
    bool drain = false;
    std::optional<Router::Match> match;
    std::optional<Response> early;  // an answer decided while reading
    bool body_too_large = false;     // for ServerOptions::dispatch: the body was not read
  };

  // Reads the request's header into the parser, as async_read_header does,
  // and gives the bytes the parser took: the header block exactly as sent.
  // `ec` as async_read_header leaves it.
  template <class Parser>
  static asio::awaitable<std::string> read_header(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                                  beast::error_code& ec) {
    std::string head;
    for (;;) {
      if (buffer.size() > 0) {
        const auto data = buffer.data();
        const std::size_t used = parser.put(data, ec);
        head.append(static_cast<const char*>(data.data()), used);
        buffer.consume(used);
        if (ec != bhttp::error::need_more) co_return head;  // the header is whole, or bad
        ec = {};
      }
      const std::size_t got = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)),
                                                              asio::redirect_error(asio::use_awaitable, ec));
      buffer.commit(got);
      if (ec == asio::error::eof) ec = parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
      if (ec) co_return head;
    }
  }

  // Reads the next request: its header, then its body within the route's
  // limit. Nothing when the connection ended, broke or stayed idle.
  asio::awaitable<std::optional<Exchange>> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                        const std::string& peer) {
    bhttp::request_parser<bhttp::string_body> parser;
    // The parser checks Content-Length against its limit while reading the
    // header; the route's own limit is set once the route is known.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(static_cast<std::uint32_t>(HEADER_LIMIT));
    beast::error_code ec;
    stream.expires_after(IDLE_LIMIT);
    const std::string head_bytes = co_await read_header(stream, buffer, parser, ec);
    Exchange x;
    // Bad input ends the connection after its answer; what the client still
    // sends is read and dropped so that it sees the answer, not a reset.
    auto refuse = [&x](Response answer) {
      x.keep_alive = false;
      x.drain = true;
      x.early = std::move(answer);
    };
    if (ec == bhttp::error::header_limit) {
      refuse(Response::text(431, std::string(HEADER_TOO_LARGE_TEXT)));
      co_return x;
    }
    if (is_bad_input(ec)) {
      refuse(Response::text(400, std::string(MALFORMED_TEXT)));
      co_return x;
    }
    if (ec) co_return std::nullopt;

    const auto& head = parser.get();
    x.version = head.version();
    x.keep_alive = head.keep_alive();
    Request& req = x.req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.peer = peer;
    for (const auto& field : head) req.headers.add(std::string(field.name_string()), std::string(field.value()));
    // The session check tells "Bearer " from "Bearer", which the parser makes equal.
    req.authorization_as_sent = field_as_sent(head_bytes, "Authorization");
    split_target(req);

    const std::size_t hosts = req.headers.get_all("Host").size();
    if (x.version >= 11 && (hosts > 1 || (hosts == 0 && options.refuse_missing_host))) {
      refuse(Response::text(400, std::string(NO_HOST_TEXT)));
      co_return x;
    }

    const bool own_dispatch = has_own_dispatch();
    x.is_preflight = !own_dispatch && options.allow_any_origin && req.method == "OPTIONS" &&
                     req.headers.has("Origin") && req.headers.has("Access-Control-Request-Method");
    if (!x.is_preflight && !own_dispatch) x.match = router.match(req.method, req.path);

    // Bodies in zstd may be a little longer on the wire than decoded.
    std::size_t limit = x.match ? x.match->route->options.body_limit : DEFAULT_BODY_LIMIT;
    auto coding = req.headers.get("Content-Encoding");
    std::size_t wire_limit = coding && iequals(*coding, "zstd") ? ZSTD_compressBound(limit) : limit;
    if (own_dispatch) wire_limit = options.dispatch_body_limit;
    parser.body_limit(wire_limit);

    // A body over the limit leaves the connection unusable: answer and close.
    auto too_large = [&] {
      if (own_dispatch) {
        x.keep_alive = false;
        x.drain = true;
        x.body_too_large = true;  // the program's dispatch decides the answer
      } else {
        refuse(x.match ? Response::text(413, std::string(TOO_LARGE_TEXT)) : Response::empty(404));
      }
    };
    if (x.match && coding_count(req.headers) > 1) {
      refuse(Response::text(415, std::string(CODINGS_TEXT)));
      co_return x;
    }
    auto length = parser.content_length();
    if (length && *length > wire_limit) {
      too_large();
      co_return x;
    }
    auto expect = req.headers.get("Expect");
    if (expect && iequals(*expect, "100-continue") && !parser.is_done()) {
      bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, x.version};
      co_await bhttp::async_write(stream, go_on, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::nullopt;
    }
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::body_limit) {
      too_large();
    } else if (is_bad_input(ec)) {
      refuse(Response::text(400, std::string(MALFORMED_TEXT)));
    } else if (ec) {
      co_return std::nullopt;
    } else {
      req.body = std::move(parser.get().body());
    }
    co_return x;
  }

  // The answer to a request that was read whole.
  asio::awaitable<Response> respond(Exchange& x) {
    if (options.dispatch) co_return call_dispatch(x.req, x.body_too_large);
    if (options.async_dispatch) co_return co_await call_async_dispatch(x.req, x.body_too_large);
    if (x.is_preflight) co_return preflight(x.req);
    if (!x.match) co_return Response::empty(404);
    if (auto refused = extract(x.req, *x.match)) co_return std::move(*refused);
    co_return co_await dispatch(x.req, *x.match);
  }

  // Writes the answer; false when the connection is to end (it then has).
  static asio::awaitable<bool> write_response(beast::tcp_stream& stream, const Exchange& x, Response res,
                                              bool keep_alive) {
    bhttp::response<bhttp::string_body> out;
    out.version(x.version);
    out.result(res.status);
    for (const auto& [name, value] : res.headers.fields()) out.insert(name, value);
    if (res.status == 204 || res.status == 304 || res.status < 200) res.body.clear();
    out.body() = std::move(res.body);
    out.keep_alive(keep_alive);
    out.prepare_payload();
    beast::error_code ec;
    stream.expires_after(IDLE_LIMIT);
    co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    if (keep_alive) co_return true;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (x.drain) co_await drain_input(stream);
    co_return false;
  }

  // Watches a connection while its request is handled: the socket turning
  // readable with nothing to read (the client closed it) or with an error
  // (reset) marks the request. Runs on the connection's strand, as the session does.
  struct ClientWatch {
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    bool finished = false;
  };

  static void watch_client(tcp::socket& socket, const std::shared_ptr<ClientWatch>& watch) {
    socket.async_wait(tcp::socket::wait_read, [&socket, watch](const beast::error_code& ec) {
      // Once finished the session may have moved on, or ended with its socket.
      if (watch->finished || ec == asio::error::operation_aborted) return;
      char byte = 0;
      const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (ec || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        watch->gone->store(true);
      } else if (n < 0) {
        watch_client(socket, watch);  // woken without data: keep watching
      }
      // n > 0: the client sent its next request already; it is still there.
    });
  }

  // The answer to the request, with its connection watched meanwhile when asked.
  asio::awaitable<Response> respond_watched(beast::tcp_stream& stream, Exchange& x) {
    if (!options.notice_client_gone) co_return co_await respond(x);
    auto watch = std::make_shared<ClientWatch>();
    x.req.client_gone = watch->gone;
    watch_client(stream.socket(), watch);
    Response res = co_await respond(x);
    watch->finished = true;
    beast::error_code ignored;
    stream.socket().cancel(ignored);
    co_return res;
  }

  asio::awaitable<void> session(tcp::socket socket, ConnectionSlot) {
    std::string peer = format_peer(socket);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      auto exchange = co_await read_request(stream, buffer, peer);
      if (!exchange) break;
      ActiveScope scope(*this);
      Exchange& x = *exchange;
      // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
      Response res;
      if (x.early)
        res = std::move(*x.early);
      else
        res = co_await respond_watched(stream, x);
      if (!x.is_preflight && !has_own_dispatch()) add_cors(x.req, res);
      bool keep_alive = x.keep_alive && !stopping();
      if (!co_await write_response(stream, x, std::move(res), keep_alive)) break;
    }
  }
};

Server::Server(Router router, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(options))) {}

Server::~Server() { stop(); }

Status Server::start() {
  auto bound = bind();
  if (bound) serve();
  return bound;
}

Status Server::bind() {
  Impl& s = *impl_;
  beast::error_code ec;
  auto address = asio::ip::make_address(s.options.address, ec);
  if (ec) return fail("invalid address " + s.options.address + ": " + ec.message());
  tcp::endpoint endpoint(address, s.options.port);
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return fail(ec.message() + " (" + s.options.address + ":" + std::to_string(s.options.port) + ")");
  }
  s.port = s.acceptor.local_endpoint(ec).port();
  return {};
}

void Server::serve() {
  Impl& s = *impl_;
  asio::co_spawn(s.accept_strand, s.accept_loop(), asio::detached);
  unsigned count = s.options.threads != 0 ? s.options.threads : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) s.threads.emplace_back([&s] { s.ioc.run(); });
}

std::uint16_t Server::port() const { return impl_->port; }

void Server::stop_on_signals() {
  Impl& s = *impl_;
  s.signals.emplace(s.ioc, SIGINT, SIGTERM);
  s.signals->async_wait([this](const beast::error_code& ec, int) {
    if (!ec) request_stop();
  });
}

void Server::request_stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stop_requested) return;
    s.stop_requested = true;
    s.cv.notify_all();
  }
  asio::post(s.accept_strand, [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
  });
}

void Server::wait() {
  Impl& s = *impl_;
  {
    std::unique_lock lock(s.mutex);
    s.cv.wait(lock, [&] { return s.stop_requested; });
    s.cv.wait_for(lock, STOP_GRACE, [&] { return s.active == 0; });
  }
  std::lock_guard join_lock(s.join_mutex);
  s.ioc.stop();
  for (auto& t : s.threads)
    if (t.joinable()) t.join();
}

void Server::stop() {
  request_stop();
  wait();
}

std::string status_text(unsigned status) {
  std::string out = std::to_string(status);
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (bhttp::int_to_status(status) != bhttp::status::unknown) out += " " + std::string(reason);
  return out;
}

}  // namespace orvane::http
