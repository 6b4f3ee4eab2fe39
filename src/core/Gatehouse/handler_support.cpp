#include "Gatehouse/handler_support.h"

#include <fmt/format.h>

namespace orvane::gatehouse {

RequestLine request_line(const http::Request& request) {
  return RequestLine{request.method, request.path.empty() ? "/" : request.path, request.raw_query,
                     request.peer.empty() ? "unknown" : request.peer};
}

SessionRequest session_request(const http::Request& request) {
  SessionRequest out;
  for (const auto& [name, value] : request.headers.fields()) {
    if (http::iequals(name, "Cookie")) {
      out.cookie_headers.emplace_back(value);
    } else if (!out.authorization && http::iequals(name, "Authorization")) {
      // "Bearer " with nothing after it is an empty token, not a missing one.
      out.authorization = std::string_view(request.authorization_as_sent ? *request.authorization_as_sent : value);
    }
  }
  return out;
}

std::string_view status_text(unsigned status) {
  switch (status) {
    case 200: return STATUS_200;
    case 201: return STATUS_201;
    case 204: return STATUS_204;
    case 400: return STATUS_400;
    case 404: return STATUS_404;
    case 409: return STATUS_409;
    case 500: return STATUS_500;
    default: return {};
  }
}

nlohmann::json error_body(std::string_view reason) {
  nlohmann::json body = nlohmann::json::object();
  body["error_reason"] = reason;
  return body;
}

http::Response refusal(const AuthError& error) {
  return http::Response::json(static_cast<unsigned>(error.status), error.body());
}

nlohmann::ordered_json InputError::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["field"] = field;
  out["error_reason"] = error_reason;
  out["minimum_length"] = minimum_length ? nlohmann::ordered_json(*minimum_length) : nlohmann::ordered_json(nullptr);
  out["maximum_length"] = maximum_length ? nlohmann::ordered_json(*maximum_length) : nlohmann::ordered_json(nullptr);
  return out;
}

namespace {

std::optional<InputError> length_error(std::string_view field, std::string_view rule, std::int64_t min,
                                       std::int64_t max) {
  return InputError{std::string(field), fmt::format("{} is {}", field, rule), min, max};
}

std::optional<InputError> check_bounds(std::string_view field, std::string_view value, std::int64_t min,
                                       std::int64_t max) {
  const auto length = static_cast<std::int64_t>(value.size());
  if (length < min) return length_error(field, "too short", min, max);
  if (length > max) return length_error(field, "too long", min, max);
  return std::nullopt;
}

}  // namespace

std::optional<InputError> check_length(std::string_view field, const std::optional<std::string>& value,
                                       std::int64_t min, std::int64_t max) {
  if (!value || value->empty()) return length_error(field, "required", min, max);
  return check_bounds(field, *value, min, max);
}

std::optional<InputError> check_length_if_present(std::string_view field, const std::optional<std::string>& value,
                                                  std::int64_t min, std::int64_t max) {
  if (!value) return std::nullopt;
  return check_bounds(field, *value, min, max);
}

std::optional<InputError> check_present(std::string_view field, const std::optional<std::string>& value) {
  if (value) return std::nullopt;
  return InputError{std::string(field), std::string(field) + " is required", std::nullopt, std::nullopt};
}

std::optional<InputError> check_validity_order(const std::optional<DateTime>& valid_from,
                                               const std::optional<DateTime>& valid_to) {
  if (valid_from && valid_to && *valid_to < *valid_from) {
    return InputError{"valid_from", "valid_from is later than valid_to", std::nullopt, std::nullopt};
  }
  return std::nullopt;
}

std::optional<InputError> first_failure(std::initializer_list<std::optional<InputError>> checks) {
  for (const auto& check : checks) {
    if (check) return check;
  }
  return std::nullopt;
}

Reply::Reply(const http::Request& request, std::string caller, AccessLog& log)
    : line_(request_line(request)), caller_(std::move(caller)), log_(&log) {}

http::Task<http::Response> Reply::logged_text(unsigned status, std::string text) const {
  co_await log_->access_logging(line_, caller_, status_text(status), text.size());
  co_return http::Response::json(status, std::move(text));
}

http::Task<http::Response> Reply::logged_plain_text(unsigned status, std::string text) const {
  co_await log_->access_logging(line_, caller_, status_text(status), text.size());
  co_return http::Response::text(status, std::move(text));
}

http::Task<http::Response> Reply::logged(unsigned status, const nlohmann::json& body) const {
  return logged_text(status, dump(body));
}

http::Task<http::Response> Reply::logged(unsigned status, const nlohmann::ordered_json& body) const {
  return logged_text(status, dump(body));
}

http::Response Reply::unlogged(unsigned status, const nlohmann::json& body) {
  return http::Response::json(status, dump(body));
}

http::Response Reply::unlogged(unsigned status, const nlohmann::ordered_json& body) {
  return http::Response::json(status, dump(body));
}

http::Task<http::Response> Reply::no_content() const {
  co_await log_->access_logging(line_, caller_, STATUS_204, 0);
  co_return http::Response::empty(204);
}

http::Task<http::Response> Reply::input_error(const InputError& error) const { return logged(400, error.to_json()); }

http::Task<http::Response> Reply::not_found() const { return logged(404, error_body(NOT_FOUND_REASON)); }

http::Task<http::Response> Reply::server_error(std::string message, std::string record_user) const {
  co_await log_->log("ERROR", std::move(record_user), std::move(message));
  co_return co_await logged(500, error_body(SERVER_ERROR_REASON));
}

std::expected<Session, http::Response> authorize(const http::Request& request, const AppState& state,
                                                 std::span<const std::string_view> roles) {
  auto claims = validate_session_token(session_request(request), state.session_key);
  if (!claims) return std::unexpected(refusal(claims.error()));
  for (std::string_view role : roles) {
    if (auto granted = check_role(*claims, role); !granted) return std::unexpected(refusal(granted.error()));
  }
  Reply reply(request, claims->sub, *state.access_log);
  return Session{std::move(*claims), std::move(reply)};
}

QueryParams query_params(const http::Request& request) { return QueryParams(request.query.begin(), request.query.end()); }

}  // namespace orvane::gatehouse
