/*
 * Builds the register handlers' HTTP answers and ships their access line before answering. A Reply
 * fixes the request line and the caller when it is constructed. Each logged answer serialises its
 * body once, awaits access_logging with the status text and the body's size, then returns that
 * same text. server_error first awaits an ERROR record and then takes the ordinary logged 500
 * path.
 */
#include "Gatehouse/reply.h"

namespace orvane::gatehouse {

RequestLine request_line(const http::Request& request) {
  // An empty path is reported as "/" and an empty peer as "unknown", so those two fields of the
  // access line are never blank.
  return RequestLine{request.method, request.path.empty() ? "/" : request.path, request.raw_query,
                     request.peer.empty() ? "unknown" : request.peer};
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
    // Any other status gives an empty view, and the access line carries that as its status text.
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

Reply::Reply(const http::Request& request, std::string caller, AccessLog& log)
    : line_(request_line(request)), caller_(std::move(caller)), log_(&log) {}

http::Task<http::Response> Reply::logged_text(unsigned status, std::string text) const {
  // The logged size is the byte length of the text that is sent; the text is moved into the
  // response only after the await.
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
  // The ERROR record is awaited before the 500's access line, so the two records go out in that
  // order.
  co_await log_->log("ERROR", std::move(record_user), std::move(message));
  co_return co_await logged(500, error_body(SERVER_ERROR_REASON));
}

}  // namespace orvane::gatehouse
