// Requests and answers of our HTTP servers, free of any network library type,
// and the one handler type of a route (Handler).
//
// g++ 12 miscompiles two forms inside coroutines; write neither:
// - co_await inside a conditional expression (a ? b : co_await c);
// - a braced temporary in the awaited call (co_await f(T{...})): name it first.
#pragma once

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace orvane::http {

// Largest request body (after decoding a content coding) a route takes by default.
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 2'097'152;

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of the field, if present.
  std::optional<std::string> get(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string> get_all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every field of that name by one field.
  void set(std::string name, std::string value);
  // Adds one more field, keeping those already present.
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Equality of two texts ignoring ASCII case, as header names compare.
bool iequals(std::string_view a, std::string_view b);

using QueryMap = std::map<std::string, std::string>;
// Path parameters by name: "/end/{id}" matched by "/end/a%20b" gives {"id": "a b"}.
using RouteParams = std::map<std::string, std::string>;

struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // the request target as sent, e.g. "/user?limit=5"
  std::string path;       // the target before "?", not percent-decoded; "/" when empty
  std::string raw_query;  // the text after the first "?", empty when there is none
  bool has_query = false; // whether the target held a "?"
  QueryMap query;         // raw_query decoded as form pairs; of a repeated name the last counts
  // Why raw_query cannot be decoded (query then stays empty); empty when it can.
  std::string query_error;
  Headers headers;        // values as HTTP reads them: blanks at both ends removed
  // The first Authorization value with its trailing blanks as sent; unset when the
  // request came from elsewhere than our server, or the field was folded or absent.
  std::optional<std::string> authorization_as_sent;
  std::string body;       // the body bytes, content coding already removed
  std::string peer;       // "address:port" (IPv6 in brackets); empty when unknown
  // The body on the wire was longer than its route takes (only for routes that
  // take the body as sent, see RouteOptions::body_as_sent): it was not read,
  // `body` is empty, and the connection closes after the answer.
  bool body_too_large = false;
  // Set by a server that watches its clients (ServerOptions::notice_client_gone)
  // once the client has closed or reset its connection while the answer was
  // being made; readable from any thread.
  std::shared_ptr<const std::atomic<bool>> client_gone{};

  // Whether the client is known to have gone: the answer will not be read.
  bool client_has_gone() const { return client_gone && client_gone->load(); }

  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;

  // Body sent as "application/json".
  static Response json(unsigned status, std::string body);
  static Response json(unsigned status, const char* body) { return json(status, std::string(body)); }
  // Compact JSON text of the value (invalid UTF-8 replaced).
  static Response json(unsigned status, const nlohmann::json& value);
  static Response json(unsigned status, const nlohmann::ordered_json& value);
  // Body sent as "text/plain; charset=utf-8".
  static Response text(unsigned status, std::string body);
  // No body and no content type.
  static Response empty(unsigned status);
};

// A coroutine of the HTTP layer; awaited with co_await inside another one.
template <class T>
using Task = boost::asio::awaitable<T>;

// A route's handler: a coroutine, Task<Response>(const Request&, const
// RouteParams&), whose waits (an outbound call, for instance) leave the worker
// free to serve other requests. A plain function Response(const Request&, const
// RouteParams&) converts to one where it is registered; it holds its worker
// while it runs. The request and parameters outlive the handler's run.
class Handler {
 public:
  using Function = std::function<Task<Response>(const Request&, const RouteParams&)>;

  Handler() = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Handler> &&
             std::is_invocable_r_v<Task<Response>, F&, const Request&, const RouteParams&>)
  Handler(F function) : run_(std::move(function)) {}
  template <class F>
    requires(std::is_invocable_r_v<Response, F&, const Request&, const RouteParams&>)
  Handler(F function)
      : run_([f = std::move(function)](const Request& request, const RouteParams& params) mutable {
          return answered(f(request, params));
        }) {}

  Task<Response> operator()(const Request& request, const RouteParams& params) const { return run_(request, params); }
  explicit operator bool() const { return static_cast<bool>(run_); }

 private:
  static Task<Response> answered(Response response) { co_return response; }

  Function run_;
};

// Reading a JSON request body the way our routes expect: the content type must be
// application/json and the body must be JSON; either failure is a 400.
// The answer to send in place of the handler's comes back as the error.
std::expected<nlohmann::json, Response> json_body(const Request& request);
// Only the content-type check of json_body: the body text, or the 400 answer.
std::expected<std::string_view, Response> json_body_text(const Request& request);
// The 400 answer for a body that is not the expected JSON; `detail` says why.
Response json_error_response(std::string_view detail);

// Percent-decoding of one path segment ("+" stays "+"); bad escapes are kept as they are.
std::string percent_decode(std::string_view text);
// Percent-decoding where every "%" must begin an escape of two hex digits ("+" stays "+"):
// nullopt when one does not.
std::optional<std::string> percent_decode_strict(std::string_view text);
// Form decoding of one name or value ("+" is a blank); bad escapes are kept as they are.
std::string form_decode(std::string_view text);
// The "&"-separated name and value pairs of a query string, still encoded and in order;
// empty pairs are left out and a pair without "=" has an empty value.
std::vector<std::pair<std::string_view, std::string_view>> query_pairs(std::string_view query);
// Form decoding of a query string into a map ("+" is a blank); of a repeated name the last counts.
// Fails with a description when a "%" is not followed by two hex digits or a decoded name or
// value is not UTF-8 text.
std::expected<QueryMap, std::string> parse_query(std::string_view query);

}  // namespace orvane::http
