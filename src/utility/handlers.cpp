/*
 * Builds the shared JSON answer bodies and responses for the route handlers, and decides whether a
 * Content-Type names JSON. success_response and error_response wrap each record's to_json in a
 * JSON response, while read_body in the header uses is_json_content_type and content_type_error to
 * turn a request away before its body is parsed.
 */
#include "utility/handlers.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"

namespace orvane::utility::handlers {

// ---------------------------------------------------------------------------
// Common answer bodies

nlohmann::ordered_json SuccessResponse::to_json() const {
  // An ordered_json keeps insertion order, so the body reads {"success":…,"message":…} with the
  // keys in record order.
  nlohmann::ordered_json out;
  out["success"] = success;
  out["message"] = message;
  return out;
}

nlohmann::ordered_json ErrorResponse::to_json() const {
  nlohmann::ordered_json out;
  out["success"] = success;
  out["error"] = error;
  return out;
}

bool is_json_content_type(std::string_view value) {
  // Keeps the media type before any parameters, trimmed and lowercased: "Application/LD+JSON;
  // charset=utf-8" becomes "application/ld+json".
  std::string essence(trim(value.substr(0, value.find(';')), " \t"));
  std::transform(essence.begin(), essence.end(), essence.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t slash = essence.find('/');
  // A missing type ("/json") or a value without any slash is not JSON.
  if (slash == 0 || slash == std::string::npos) return false;
  std::string_view subtype = std::string_view(essence).substr(slash + 1);
  // The length test turns away a bare "+json" subtype; "ld+json" passes.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

http::Response content_type_error() { return http::Response::text(400, "Content type error"); }

http::Response success_response(std::string message) {
  return http::Response::json(200, SuccessResponse{true, std::move(message)}.to_json());
}

http::Response error_response(unsigned status, std::string error) {
  return http::Response::json(status, ErrorResponse{false, std::move(error)}.to_json());
}

}  // namespace orvane::utility::handlers
