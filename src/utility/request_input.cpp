/*
 * Reads what the routes take from a request beyond its path. read_query decodes each query pair,
 * keeps only the wanted names and refuses a repeated one. prepare_json_body checks in turn the
 * content type, the declared length and the wire-size flag. It then removes the content coding up
 * to BODY_LIMIT and puts the decoded bytes back into the request in place, so later JSON parsing
 * reads plain bytes.
 */
#include "utility/request_input.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/content_coding.h"
#include "utility/handlers.h"

namespace orvane::utility::api_server {

namespace {

// Shared by two cases: a body flagged too large on the wire, and one that decodes past BODY_LIMIT.
// The text names BODY_LIMIT (2097152), not the actual size.
http::Response too_large() {
  return http::Response::text(413, fmt::format("JSON payload has exceeded limit ({} bytes).", BODY_LIMIT));
}

}  // namespace

std::expected<std::map<std::string, std::string>, http::Response> read_query(
    std::string_view raw_query, std::initializer_list<std::string_view> names) {
  std::map<std::string, std::string> out;
  for (auto [raw_name, raw_value] : http::query_pairs(raw_query)) {
    std::string name = http::form_decode(raw_name);
    // Names are compared after decoding, so "tok%65n" matches "token". An unwanted name is skipped
    // before its value is decoded.
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    std::string value = http::form_decode(raw_value);
    // emplace fails on the second occurrence of a wanted name, even when both values are equal. An
    // unwanted name may repeat freely.
    if (!out.emplace(name, std::move(value)).second)
      return std::unexpected(http::Response::text(400, fmt::format("Query deserialize error: duplicate field `{}`", name)));
  }
  return out;
}

http::Response missing_query_field(std::string_view name) {
  return http::Response::text(400, fmt::format("Query deserialize error: missing field `{}`", name));
}

std::optional<http::Response> prepare_json_body(http::Request& request, bool body_too_large) {
  auto type = request.headers.get("Content-Type");
  if (!type || !handlers::is_json_content_type(*type)) return handlers::content_type_error();
  if (auto declared = request.headers.get("Content-Length")) {
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
    // A Content-Length that is not all digits or overflows uint64 is ignored here, not refused. A
    // well-formed value such as 3000000 answers 413 before any decoding.
    if (ec == std::errc() && end == declared->data() + declared->size() && length > BODY_LIMIT)
      return http::Response::text(
          413, fmt::format("JSON payload ({} bytes) is larger than allowed (limit: {} bytes).", length, BODY_LIMIT));
  }
  if (body_too_large) return too_large();
  auto coding = http::content_coding(request.headers.get("Content-Encoding").value_or(""));
  auto decoded = http::decode_body(coding, request.body, BODY_LIMIT);
  if (!decoded) {
    if (decoded.error() == http::DecodeFailure::too_large) return too_large();
    return http::Response::text(400, "Can not decode content-encoding.");
  }
  // The request is changed in place, so only a successful return leaves a decoded body behind.
  request.body = std::move(*decoded);
  // Dropped because the body is no longer encoded; kept, it would misdescribe the decoded bytes.
  request.headers.remove("Content-Encoding");
  return std::nullopt;
}

}  // namespace orvane::utility::api_server
