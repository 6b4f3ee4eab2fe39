#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

// g++ 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/http_client.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/text.h"

namespace orvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string too_large_text(std::size_t limit) {
  return "reply larger than " + std::to_string(limit) + " bytes";
}

// Where the reply body goes: refuses bytes past the limit, which ends the transfer.
struct BodySink {
  std::string* body;
  std::size_t limit;
  bool too_large = false;
};

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (sink->body->size() + size * count > sink->limit) {
    sink->too_large = true;
    return 0;
  }
  sink->body->append(data, size * count);
  return size * count;
}

// Called once per header line, status lines included; an interim answer
// (100 Continue) is followed by the final one, whose headers are the ones kept.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* headers = static_cast<HeaderList*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers->emplace_back(std::string(trim(line.substr(0, colon), BLANKS_AND_LINE_ENDS)),
                          std::string(trim(line.substr(colon + 1), BLANKS_AND_LINE_ENDS)));
  }
  return size * count;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

}  // namespace

Result<ClientResponse> send(const ClientRequest& request) {
  global_init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("cannot create an HTTP client");
  CURL* h = curl.get();

  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip, and no form content type we did not ask for.
  list = curl_slist_append(list, "Expect:");
  if (!has_header(request.headers, "Content-Type")) list = curl_slist_append(list, "Content-Type:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, curl_slist_free_all);

  ClientResponse response;
  BodySink sink{&response.body, request.reply_limit};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.reply_limit));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) return fail(too_large_text(request.reply_limit));
  if (code != CURLE_OK) {
    std::string text = curl_easy_strerror(code);
    if (error_text[0] != '\0') text += std::string(": ") + error_text;
    return fail(text);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<unsigned>(status);
  return response;
}

// ---- The asynchronous client.

namespace {

struct Address {
  std::string host;  // without brackets
  std::string port;
  std::uint16_t port_number = 0;
  std::string authority;  // host[:port] as written, for the Host header
  std::string target;     // path and query; "/" when empty
};

std::optional<Address> parse_http_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  std::size_t end = url.find_first_of("/?#");
  Address a;
  a.authority = std::string(url.substr(0, end));
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : url.substr(end);
  rest = rest.substr(0, rest.find('#'));
  a.target = rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  std::string_view authority = a.authority;
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port = "80";
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
    else if (!after.empty()) return std::nullopt;
  } else {
    std::size_t colon = authority.rfind(':');
    a.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  unsigned number = 0;
  auto [at, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (a.host.empty() || ec != std::errc{} || at != port.data() + port.size() || number == 0 || number > 65535)
    return std::nullopt;
  a.port = std::string(port);
  a.port_number = static_cast<std::uint16_t>(number);
  return a;
}

std::string describe(const beast::error_code& ec, const ClientRequest& request) {
  if (ec == beast::error::timeout)
    return "Timeout was reached: no complete reply within " + std::to_string(request.timeout.count()) + " ms";
  return ec.message();
}

// A connection to a loopback address: the handshake (or the refusal) is over
// when the connect call returns, so it is looked at at once rather than after
// a turn through the reactor. True when the connection was made or failed
// (`ec` tells which); false when it is still under way, with the socket
// closed again so that the caller connects the usual way.
bool connect_at_once(tcp::socket& socket, const tcp::endpoint& endpoint, beast::error_code& ec) {
  if (!endpoint.address().is_loopback()) return false;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return true;
  const int fd = socket.native_handle();
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return true;
  if (errno != EINPROGRESS) {
    ec.assign(errno, boost::system::system_category());
    return true;
  }
  pollfd ready{fd, POLLOUT, 0};
  if (::poll(&ready, 1, 0) == 1) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) ec.assign(error, boost::system::system_category());
    return true;
  }
  beast::error_code ignored;
  socket.close(ignored);
  return false;
}

// The request line and head fields that send_async writes (Content-Length
// aside, which the body's preparation adds last).
template <class Body>
void fill_head(bhttp::request<Body>& out, const Address& address, const ClientRequest& request) {
  out.method_string(request.method);
  out.target(address.target);
  out.version(11);
  out.set(bhttp::field::host, address.authority);
  if (!has_header(request.headers, "Accept")) out.set(bhttp::field::accept, "*/*");
  for (const auto& [name, value] : request.headers) {
    if (value.empty())
      out.erase(name);
    else
      out.insert(name, value);
  }
}

// The objects of one exchange, together on the heap.
struct Exchange {
  beast::tcp_stream stream;
  tcp::resolver resolver;
  bhttp::request<bhttp::string_body> out;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  explicit Exchange(const asio::any_io_executor& executor) : stream(executor), resolver(executor) {}
};

}  // namespace

Task<Result<ClientResponse>> send_async(ClientRequest request) {
  auto address = parse_http_url(request.url);
  if (!address) co_return fail("URL rejected: not a plain http address: " + request.url);
  auto x = std::make_unique<Exchange>(co_await asio::this_coro::executor);
  x->stream.expires_after(request.timeout);
  beast::error_code ec;

  // A numeric address is its own one endpoint, as the resolver would give it;
  // a name is resolved (on the resolver's own thread).
  beast::error_code not_numeric;
  const auto literal = asio::ip::make_address(address->host, not_numeric);
  if (!not_numeric) {
    const tcp::endpoint endpoint(literal, address->port_number);
    if (!connect_at_once(x->stream.socket(), endpoint, ec))
      co_await x->stream.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    auto endpoints = co_await x->resolver.async_resolve(address->host, address->port,
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("Could not resolve host: " + address->host + ": " + ec.message());
    co_await x->stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return fail("Couldn't connect to server: " + describe(ec, request));

  auto& out = x->out;
  fill_head(out, *address, request);
  out.body() = request.body;
  if (!out.body().empty() || request.method != "GET") out.prepare_payload();
  co_await bhttp::async_write(x->stream, out, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("Failure when sending the request: " + describe(ec, request));

  auto& parser = x->parser;
  parser.body_limit(request.reply_limit);
  if (request.method == "HEAD") parser.skip(true);
  co_await bhttp::async_read_header(x->stream, x->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  // The parser applies its limit to bodies of unknown length only: a declared
  // length is checked here.
  if (!ec && request.method != "HEAD" && parser.content_length() && *parser.content_length() > request.reply_limit)
    co_return fail(too_large_text(request.reply_limit));
  if (!ec) co_await bhttp::async_read(x->stream, x->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == bhttp::error::body_limit) co_return fail(too_large_text(request.reply_limit));
  if (ec) co_return fail("Failure when receiving data from the peer: " + describe(ec, request));

  ClientResponse response;
  auto& message = parser.get();
  response.status = message.result_int();
  for (const auto& field : message)
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  response.body = std::move(message.body());
  beast::error_code ignored;
  x->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return response;
}

// ---- Posts to one fixed address.

struct FixedPost::Prepared {
  ClientRequest request;  // everything but the body
  bool direct = false;    // false: each post goes through send_async
  tcp::endpoint endpoint;
  std::string head;       // request line and fields up to Content-Length
};

namespace {

// One post's connection and its time limit. The timer's handler shares it,
// as it may run after the post has ended.
struct Shot {
  tcp::socket socket;
  asio::steady_timer timer;
  bool timed_out = false;
  explicit Shot(const asio::any_io_executor& executor) : socket(executor), timer(executor) {}
};

// Stops the time limit of a post however the post ends.
struct TimerStop {
  Shot& shot;
  ~TimerStop() { shot.timer.cancel(); }
};

}  // namespace

FixedPost::FixedPost(std::string url, HeaderList headers, std::chrono::milliseconds timeout, std::size_t reply_limit) {
  auto prepared = std::make_shared<Prepared>();
  prepared->request = ClientRequest{"POST", std::move(url), std::move(headers), {}, timeout, reply_limit};
  const ClientRequest& request = prepared->request;
  auto address = parse_http_url(request.url);
  beast::error_code not_numeric;
  if (address && !has_header(request.headers, "Content-Length") && !has_header(request.headers, "Transfer-Encoding")) {
    const auto literal = asio::ip::make_address(address->host, not_numeric);
    if (!not_numeric) {
      bhttp::request<bhttp::empty_body> head;
      fill_head(head, *address, request);
      std::ostringstream text;
      text << head.base();
      prepared->head = text.str();
      // The header ends with its blank line; Content-Length goes before it.
      prepared->head.resize(prepared->head.size() - 2);
      prepared->endpoint = tcp::endpoint(literal, address->port_number);
      prepared->direct = true;
    }
  }
  prepared_ = std::move(prepared);
}

Task<Result<unsigned>> FixedPost::post(std::string body) const {
  const std::shared_ptr<const Prepared> p = prepared_;
  if (!p->direct) {
    ClientRequest request = p->request;
    request.body = std::move(body);
    auto reply = co_await send_async(std::move(request));
    if (!reply) co_return std::unexpected(reply.error());
    co_return reply->status;
  }
  const ClientRequest& request = p->request;
  auto shot = std::make_shared<Shot>(co_await asio::this_coro::executor);
  shot->timer.expires_after(request.timeout);
  shot->timer.async_wait([shot](const beast::error_code& ec) {
    if (ec) return;
    shot->timed_out = true;
    beast::error_code ignored;
    shot->socket.close(ignored);
  });
  TimerStop stop{*shot};
  // A step ended by the time limit reads as the limit, as with send_async.
  auto failure = [&](std::string_view stage, const beast::error_code& ec) {
    const beast::error_code cause = shot->timed_out ? beast::error_code(beast::error::timeout) : ec;
    return fail(std::string(stage) + describe(cause, request));
  };

  beast::error_code ec;
  if (!connect_at_once(shot->socket, p->endpoint, ec))
    co_await shot->socket.async_connect(p->endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || shot->timed_out) co_return failure("Couldn't connect to server: ", ec);

  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::array<asio::const_buffer, 3> out{asio::buffer(p->head), asio::buffer(length), asio::buffer(body)};
  co_await asio::async_write(shot->socket, out, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failure("Failure when sending the request: ", ec);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(request.reply_limit);
  co_await bhttp::async_read_header(shot->socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && parser.content_length() && *parser.content_length() > request.reply_limit)
    co_return fail(too_large_text(request.reply_limit));
  if (!ec) co_await bhttp::async_read(shot->socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == bhttp::error::body_limit) co_return fail(too_large_text(request.reply_limit));
  if (ec) co_return failure("Failure when receiving data from the peer: ", ec);
  beast::error_code ignored;
  shot->socket.shutdown(tcp::socket::shutdown_both, ignored);
  co_return parser.get().result_int();
}

Status run_blocking(Task<void> task) {
  asio::io_context ioc;
  std::exception_ptr failure;
  asio::co_spawn(ioc, std::move(task), [&failure](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return fail(std::string("Task failed: ") + e.what());
  } catch (...) {
    return fail("Task failed: unknown exception");
  }
}

}  // namespace orvane::http
