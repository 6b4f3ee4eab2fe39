#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

// g++ 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/http_request_reader.h"

namespace orvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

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

}  // namespace

struct Server::Impl {
  // Declared before the io_context: connection frames that the io_context
  // destroys still count themselves out here.
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> stop_requested{false};  // written under `mutex`
  std::atomic<int> active{0};               // requests in progress
  std::mutex join_mutex;
  std::atomic<std::size_t> connections{0};  // open connections, for max_connections

  Router router;
  ServerOptions options;
  // One event loop per worker thread. A connection stays on the loop that
  // accepted it for its whole life, with everything its handler awaits (the
  // handler's own connections and timers included), so its steps never
  // travel between threads and need no strand. The accept loop (and the
  // stop signals) have a loop and thread of their own, so that a handler
  // holding its worker never holds up new connections or a stop; it deals
  // connections out to the workers' loops in turn. (Declared after the
  // workers' loops: a pending accept holds a socket of one of them.)
  std::vector<std::unique_ptr<asio::io_context>> loops;
  asio::io_context accepting{1};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::size_t next_loop = 0;  // used by the accept loop only
  tcp::acceptor acceptor;
  std::optional<asio::signal_set> signals;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;

  static std::vector<std::unique_ptr<asio::io_context>> make_loops(const ServerOptions& o) {
    unsigned count = o.threads != 0 ? o.threads : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (unsigned i = 0; i < count; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }

  Impl(Router r, ServerOptions o)
      : router(std::move(r)), options(std::move(o)), loops(make_loops(options)), acceptor(accepting) {}

  asio::io_context& accept_loop_context() { return accepting; }

  // Counts one request in progress for the graceful stop.
  struct ActiveScope {
    Impl& impl;
    explicit ActiveScope(Impl& i) : impl(i) { ++impl.active; }
    ~ActiveScope() {
      if (--impl.active == 0 && impl.stop_requested.load()) {
        std::lock_guard lock(impl.mutex);
        impl.cv.notify_all();
      }
    }
  };

  bool stopping() const { return stop_requested.load(std::memory_order_relaxed); }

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
    asio::steady_timer pause(accept_loop_context());
    for (;;) {
      beast::error_code ec;
      if (connections.load() >= options.max_connections) {
        // Full: new connections wait in the listen queue.
        pause.expires_after(CAPACITY_POLL);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!acceptor.is_open()) co_return;
        continue;
      }
      asio::io_context& loop = *loops[next_loop];
      next_loop = (next_loop + 1) % loops.size();
      tcp::socket socket = co_await acceptor.async_accept(loop, asio::redirect_error(asio::use_awaitable, ec));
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

  // The answer to a request that was read whole.
  asio::awaitable<Response> respond(IncomingRequest& x) {
    if (x.is_preflight) co_return preflight(x.req);
    co_return co_await router.respond(x.req, x.match);
  }

  // Writes the answer; false when the connection is to end (it then has).
  static asio::awaitable<bool> write_response(beast::tcp_stream& stream, const IncomingRequest& x, Response res,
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
  // (reset) marks the request. Runs on the connection's loop, as the session does.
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
  asio::awaitable<Response> respond_watched(beast::tcp_stream& stream, IncomingRequest& x) {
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
      auto exchange = co_await read_request(stream, buffer, peer, router, options);
      if (!exchange) break;
      ActiveScope scope(*this);
      IncomingRequest& x = *exchange;
      // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
      Response res;
      if (x.early)
        res = std::move(*x.early);
      else
        res = co_await respond_watched(stream, x);
      if (!x.is_preflight) add_cors(x.req, res);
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
  asio::co_spawn(s.accept_loop_context(), s.accept_loop(), asio::detached);
  for (auto& loop : s.loops) {
    s.keep_running.push_back(asio::make_work_guard(*loop));
    s.threads.emplace_back([&loop = *loop] { loop.run(); });
  }
  s.keep_running.push_back(asio::make_work_guard(s.accepting));
  s.threads.emplace_back([&s] { s.accepting.run(); });
}

std::uint16_t Server::port() const { return impl_->port; }

void Server::stop_on_signals() {
  Impl& s = *impl_;
  s.signals.emplace(s.accept_loop_context(), SIGINT, SIGTERM);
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
  asio::post(s.accept_loop_context(), [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
  });
}

void Server::wait() {
  Impl& s = *impl_;
  {
    std::unique_lock lock(s.mutex);
    s.cv.wait(lock, [&] { return s.stop_requested.load(); });
    s.cv.wait_for(lock, STOP_GRACE, [&] { return s.active == 0; });
  }
  std::lock_guard join_lock(s.join_mutex);
  s.accepting.stop();
  for (auto& loop : s.loops) loop->stop();
  for (auto& t : s.threads)
    if (t.joinable()) t.join();
  // The close posted by request_stop may not have run before the accept
  // loop stopped: new connections are refused from here on either way.
  beast::error_code ignored;
  s.acceptor.close(ignored);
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
