// The answers of the register handlers: every answer that the access log
// should see is written through a Reply, which ships the access line (and
// the ERROR record of the database-failure path) before it answers.
//
//   auto rows = ...statements...;
//   if (!rows) co_return co_await call.reply().server_error(rows.error().message);
//   co_return co_await call.reply().logged(200, body);
//
// Every answer that writes a record is a coroutine: it completes after the
// record's shipping has ended, without holding a worker thread meanwhile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Gatehouse/access_log.h"
#include "Gatehouse/field_checks.h"
#include "Gatehouse/records.h"
#include "Gatehouse/session.h"
#include "common/http_types.h"

namespace orvane::gatehouse {

// The body of every 500 answer of the register routes.
inline constexpr std::string_view SERVER_ERROR_REASON = "A Server Error occurred";
// The body of a read or change by identifier that matches no row.
inline constexpr std::string_view NOT_FOUND_REASON = "Not found";

// What the access line reports of the request. Refers to nothing in `request`.
RequestLine request_line(const http::Request& request);

// The access-line status text of an answer status ("200 OK", ...,
// "500 Server Internal Error"); empty for a status no handler logs.
std::string_view status_text(unsigned status);

// {"error_reason": reason} (a generic object).
nlohmann::json error_body(std::string_view reason);
// A refusal of the session, role or certificate checks; no access line.
http::Response refusal(const AuthError& error);

// The answers of one request on behalf of one caller. Every logged answer
// measures its body's compact JSON text once, ships the access line with
// the status text and that size, waits for the post, then answers with the
// same text.
class Reply {
 public:
  // `caller` is the caller identity the access lines name; records go to `log`,
  // which must outlive the reply.
  Reply(const http::Request& request, std::string caller, AccessLog& log);

  const std::string& caller() const { return caller_; }

  // Status `status` with the body, after its access line.
  http::Task<http::Response> logged(unsigned status, const nlohmann::json& body) const;
  http::Task<http::Response> logged(unsigned status, const nlohmann::ordered_json& body) const;
  // The same with the body's JSON text already written.
  http::Task<http::Response> logged_text(unsigned status, std::string text) const;
  // Status `status` with a plain-text body, after its access line.
  http::Task<http::Response> logged_plain_text(unsigned status, std::string text) const;
  // The same answers without an access line (reads by identifier, mapping views).
  static http::Response unlogged(unsigned status, const nlohmann::json& body);
  static http::Response unlogged(unsigned status, const nlohmann::ordered_json& body);
  // 204 with no body, after the access line "204 No Content" with size 0.
  http::Task<http::Response> no_content() const;
  // 400 with the InputError, after "400 Bad Request".
  http::Task<http::Response> input_error(const InputError& error) const;
  // 404 {"error_reason":"Not found"} after "404 Not Found"; no ERROR record.
  http::Task<http::Response> not_found() const;
  // The database-failure path: an ERROR record with `message` as body and
  // `record_user` as user, then the access line "500 Server Internal Error",
  // then 500 {"error_reason":"A Server Error occurred"}. `message` never
  // reaches the caller.
  http::Task<http::Response> server_error(std::string message, std::string record_user = "") const;

  // The answer of a change statement: its failure takes server_error() with
  // `error_prefix` before the database's text (and `record_user` as the ERROR
  // record's user); success answers `status` with `body` (logged), or 204 with
  // no_content() when no body is given.
  template <class T>
  http::Task<http::Response> changed(const Result<T>& outcome, std::string_view error_prefix,
                                     std::string record_user = "") const {
    if (!outcome) {
      co_return co_await server_error(std::string(error_prefix) + outcome.error().message, std::move(record_user));
    }
    co_return co_await no_content();
  }
  template <class T>
  http::Task<http::Response> changed(const Result<T>& outcome, std::string_view error_prefix, unsigned status,
                                     const nlohmann::ordered_json& body, std::string record_user = "") const {
    if (!outcome) {
      co_return co_await server_error(std::string(error_prefix) + outcome.error().message, std::move(record_user));
    }
    co_return co_await logged(status, body);
  }

  // A read by identifier: the row as the whole body (its own key order), with
  // or without an access line; no row → not_found(); an error → server_error().
  template <class R>
  http::Task<http::Response> row(const Result<std::optional<R>>& found, bool log_success,
                                 std::string record_user = "") const {
    if (!found) co_return co_await server_error(found.error().message, std::move(record_user));
    if (!*found) co_return co_await not_found();
    if (!log_success) co_return unlogged(200, to_ordered_json(**found));
    co_return co_await logged(200, to_ordered_json(**found));
  }

 private:
  RequestLine line_;
  std::string caller_;
  AccessLog* log_;
};

}  // namespace orvane::gatehouse
