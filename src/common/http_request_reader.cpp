#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

// g++ 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/http_request_reader.h"

#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include "common/text.h"

namespace orvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

constexpr std::string_view MALFORMED_TEXT = "Malformed request.";
constexpr std::string_view HEADER_TOO_LARGE_TEXT = "Request header fields too large.";
constexpr std::string_view NO_HOST_TEXT = "A request must have one Host header.";
constexpr std::string_view CODINGS_TEXT = "Only one content-encoding is supported.";
constexpr std::string_view TRANSFER_CODING_TEXT = "Only the chunked transfer-coding is supported.";

// Whether a failed header or body read was the client's bad input (which gets
// an answer) rather than a connection that ended or broke (which does not).
bool is_bad_input(const beast::error_code& ec) {
  if (ec.category() != beast::error_code(bhttp::error::bad_method).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_more &&
         ec != bhttp::error::need_buffer && ec != bhttp::error::buffer_overflow && ec != bhttp::error::stale_parser &&
         ec != bhttp::error::short_read && ec != bhttp::error::end_of_chunk && ec != bhttp::error::body_limit;
}

// The elements of a comma-separated list over every field of that name, in
// order, blanks trimmed and empty elements left out.
std::vector<std::string_view> list_elements(const std::vector<std::string>& values) {
  std::vector<std::string_view> out;
  for (const std::string& value : values) {
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      if (auto element = trim(rest.substr(0, comma)); !element.empty()) out.push_back(element);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// How a request's Transfer-Encoding frames its body. Only a lone "chunked",
// last, on HTTP/1.1 and without Content-Length tells where the body ends;
// with anything else the parser would guess, and body bytes could be read
// as the next request. A coding other than chunked is not implemented.
enum class Framing { sound, malformed, unsupported_coding };

Framing transfer_framing(unsigned version, const Headers& headers) {
  const auto fields = headers.get_all("Transfer-Encoding");
  if (fields.empty()) return Framing::sound;
  const auto codings = list_elements(fields);
  if (version < 11 || headers.has("Content-Length") || codings.empty() || !iequals(codings.back(), "chunked"))
    return Framing::malformed;
  const auto chunked = std::count_if(codings.begin(), codings.end(), [](auto c) { return iequals(c, "chunked"); });
  if (chunked > 1) return Framing::malformed;
  return codings.size() > 1 ? Framing::unsupported_coding : Framing::sound;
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

// Whether the connection stays open after the answer: HTTP/1.1 unless the
// first Connection field says "close"; HTTP/1.0 only when it says "keep-alive".
bool wants_keep_alive(unsigned version, const Headers& headers) {
  const auto connection = headers.get("Connection");
  if (version < 11) return connection && bhttp::token_list{*connection}.exists("keep-alive");
  return !connection || !bhttp::token_list{*connection}.exists("close");
}

// Beast's parser filling our Request directly: the request line, the fields in
// arrival order, the body. The first Authorization value is also kept with its
// trailing blanks as sent (the session check tells "Bearer " from "Bearer",
// which the parsed value makes equal), read from the bytes the parser is given.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {}

  // The bytes the next put() is given.
  void next_input(beast::string_view input) { input_ = input; }
  unsigned version() const { return version_; }
  std::string take_body() { return std::move(body_); }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
    if (header_done_) {
      // The trailer of a chunked body is not part of the request's header,
      // but it is held like one: the same limit applies to it.
      trailer_size_ += name.size() + value.size() + 4;
      if (trailer_size_ > HEADER_LIMIT) ec = bhttp::error::header_limit;
      return;
    }
    if (!authorization_seen_ && iequals(std::string_view(name.data(), name.size()), "Authorization")) {
      authorization_seen_ = true;
      request_.authorization_as_sent = as_sent(name, value);
    }
    request_.headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override { header_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    if (length) body_.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view data, beast::error_code&) override { return append(data); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions, beast::error_code& ec) override {
    if (extensions.size() > HEADER_LIMIT) ec = bhttp::error::header_limit;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code&) override {
    return append(data);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t append(beast::string_view data) {
    body_.append(data.data(), data.size());
    return data.size();
  }

  // The value from after the blanks that follow the colon to the line end,
  // trailing blanks kept. Nothing when the value was continued on another line
  // (obsolete folding): the parser then gives it from a buffer of its own, or
  // from the continuation line after an empty first one.
  std::optional<std::string> as_sent(beast::string_view name, beast::string_view value) const {
    const char* begin = value.data();
    const char* input_end = input_.data() + input_.size();
    const std::less_equal<const char*> not_after;
    if (!not_after(input_.data(), begin) || !not_after(begin, input_end)) return std::nullopt;
    const char* colon = name.data() + name.size();
    if (std::find(colon, begin, '\r') != begin) return std::nullopt;
    const char* end = begin + value.size();
    while (end < input_end && (*end == ' ' || *end == '\t')) ++end;
    return std::string(begin, end);
  }

  Request& request_;
  beast::string_view input_;
  unsigned version_ = 11;
  bool authorization_seen_ = false;
  bool header_done_ = false;
  std::size_t trailer_size_ = 0;
  std::string body_;
};

// Feeds the parser from the connection until it holds the header (`whole`
// false), as async_read_header does, or the whole message, as async_read
// does; `ec` as those leave it. The parser refuses a chunk's extensions or a
// trailer over the header limit once it has them whole; while the body is
// read, only such a line or trailer waits unparsed in the buffer, and more
// than twice the limit waiting fails with header_limit too, so that neither
// grows the buffer without bound before it is whole.
asio::awaitable<void> read_message(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                   bool whole, beast::error_code& ec) {
  auto finished = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
  for (;;) {
    while (buffer.size() > 0 && !finished()) {
      const auto data = buffer.data();
      parser.next_input({static_cast<const char*>(data.data()), data.size()});
      const std::size_t used = parser.put(data, ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec) co_return;
    }
    if (finished()) co_return;
    if (whole && buffer.size() > 2 * HEADER_LIMIT) {
      ec = bhttp::error::header_limit;
      co_return;
    }
    const std::size_t got = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)),
                                                            asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(got);
    if (ec == asio::error::eof) ec = parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
    if (ec) co_return;
  }
}

}  // namespace

asio::awaitable<std::optional<IncomingRequest>> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                             const std::string& peer, const Router& router,
                                                             const ServerOptions& options) {
  IncomingRequest x;
  Request& req = x.req;
  RequestParser parser(req);
  // The parser checks Content-Length against its limit while reading the
  // header; the route's own limit is set once the route is known.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.header_limit(static_cast<std::uint32_t>(HEADER_LIMIT));
  beast::error_code ec;
  stream.expires_after(IDLE_LIMIT);
  co_await read_message(stream, buffer, parser, false, ec);
  // Bad input ends the connection after its answer; what the client still
  // sends is read and dropped so that it sees the answer, not a reset.
  auto refuse = [&x](Response answer) {
    x.keep_alive = false;
    x.drain = true;
    x.early = std::move(answer);
  };
  // A header that could not be read whole is not the request's: the answer
  // depends on none of it.
  if (ec == bhttp::error::header_limit || is_bad_input(ec)) req = Request{};
  if (ec == bhttp::error::header_limit) {
    refuse(Response::text(431, std::string(HEADER_TOO_LARGE_TEXT)));
    co_return x;
  }
  if (is_bad_input(ec)) {
    refuse(Response::text(400, std::string(MALFORMED_TEXT)));
    co_return x;
  }
  if (ec) co_return std::nullopt;

  x.version = parser.version();
  x.keep_alive = wants_keep_alive(x.version, req.headers);
  req.peer = peer;
  split_target(req);

  switch (transfer_framing(x.version, req.headers)) {
    case Framing::sound:
      break;
    case Framing::malformed:
      refuse(Response::text(400, std::string(MALFORMED_TEXT)));
      co_return x;
    case Framing::unsupported_coding:
      refuse(Response::text(501, std::string(TRANSFER_CODING_TEXT)));
      co_return x;
  }

  const std::size_t hosts = req.headers.get_all("Host").size();
  if (x.version >= 11 && (hosts > 1 || (hosts == 0 && options.refuse_missing_host))) {
    refuse(Response::text(400, std::string(NO_HOST_TEXT)));
    co_return x;
  }

  x.is_preflight = options.allow_any_origin && req.method == "OPTIONS" && req.headers.has("Origin") &&
                   req.headers.has("Access-Control-Request-Method");
  if (!x.is_preflight) x.match = router.match(req.method, req.path);
  const RouteOptions* route = x.match ? &x.match->route->options : nullptr;
  const bool as_sent = route && route->body_as_sent;

  // Bodies in zstd may be a little longer on the wire than decoded.
  const std::size_t limit = route ? route->body_limit : DEFAULT_BODY_LIMIT;
  auto coding = req.headers.get("Content-Encoding");
  const std::size_t wire_limit = !as_sent && coding && iequals(*coding, "zstd") ? ZSTD_compressBound(limit) : limit;
  parser.body_limit(wire_limit);

  // A body over the limit leaves the connection unusable: answer and close.
  // The route that takes the body as sent, or the 404 of no route, still
  // comes after the router's checks.
  auto too_large = [&] {
    if (x.is_preflight) {
      refuse(Response::empty(404));
      return;
    }
    if (route && !as_sent) {
      refuse(Response::text(413, std::string(BODY_TOO_LARGE_TEXT)));
      return;
    }
    x.keep_alive = false;
    x.drain = true;
    req.body_too_large = true;
  };
  if (route && !as_sent && list_elements(req.headers.get_all("Content-Encoding")).size() > 1) {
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
  co_await read_message(stream, buffer, parser, true, ec);
  if (ec == bhttp::error::body_limit) {
    too_large();
  } else if (ec == bhttp::error::header_limit || is_bad_input(ec)) {
    refuse(Response::text(400, std::string(MALFORMED_TEXT)));
  } else if (ec) {
    co_return std::nullopt;
  } else {
    req.body = parser.take_body();
  }
  co_return x;
}

}  // namespace orvane::http
