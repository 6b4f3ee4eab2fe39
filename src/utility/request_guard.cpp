#include "utility/request_guard.h"

#include "common/text.h"
#include "common/utf8.h"
#include "utility/session_token.h"

namespace orvane::utility::api_server {

namespace {

// A header value the guard can read: tabs and visible ASCII only.
bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    // Tab is the only control byte allowed; DEL and every byte above 0x7E fail.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

http::Response bare_text(unsigned status, std::string body) {
  http::Response res = http::Response::empty(status);
  res.body = std::move(body);
  return res;
}

std::string route_path(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Needs two more characters after '%': in "/a%2F", i is 2 and 4 is below the size of 5.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hex_digit_value(raw[i + 1]), lo = hex_digit_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        char c = static_cast<char>(hi * 16 + lo);
        // These escapes stay as written, so "%2F" never adds a path separator and "%2541" stays
        // "%2541" instead of decoding twice to "A"; "%41" becomes "A".
        if (c == '/' || c == '%' || c == '+') {
          out.append(raw.substr(i, 3));
        } else {
          out.push_back(c);
        }
        // Skips the two hex digits; a bad escape such as "%zz" is copied byte by byte.
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

std::optional<std::string> session_cookie(const http::Headers& headers) {
  std::optional<std::string> found;
  for (const std::string& header : headers.get_all("Cookie")) {
    // A single header that is not valid UTF-8 makes the whole request carry no session.
    if (!is_valid_utf8(header)) return std::nullopt;
    std::string_view rest = header;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view piece = trim(rest.substr(0, semi), BLANKS_AND_LINE_ENDS);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      // Empty pieces from ";;" or a trailing ';' are skipped.
      if (piece.empty()) continue;
      std::size_t eq = piece.find('=');
      // A piece without '=' makes the whole cookie set unreadable, not just that piece.
      if (eq == std::string_view::npos) return std::nullopt;
      std::string_view raw_name = trim(piece.substr(0, eq), BLANKS_AND_LINE_ENDS);
      std::string_view raw_value = trim(piece.substr(eq + 1), BLANKS_AND_LINE_ENDS);
      if (raw_name.empty()) return std::nullopt;
      // Strips one pair of surrounding quotes; a lone '"' has size 1 and is kept.
      if (raw_value.size() >= 2 && raw_value.front() == '"' && raw_value.back() == '"')
        raw_value = raw_value.substr(1, raw_value.size() - 2);
      std::string name = http::percent_decode(raw_name);
      std::string value = http::percent_decode(raw_value);
      if (!is_valid_utf8(name) || !is_valid_utf8(value)) return std::nullopt;
      // The first session cookie wins; later pieces are still checked, so a malformed one after it
      // still gives no session.
      if (!found && name == SESSION_COOKIE) found = std::move(value);
    }
  }
  return found;
}

std::optional<http::Response> check_request(const http::Request& request, std::string_view path,
                                            std::string_view token) {
  std::string host = request.headers.get("Host").value_or("");
  // A missing or unreadable Host becomes empty and is refused below.
  if (!is_visible_ascii(host)) host.clear();
  std::size_t colon = host.rfind(':');
  // rfind keeps the name before the port: "localhost:8080" gives "localhost", and a Host without a
  // port is used whole.
  std::string_view host_part = std::string_view(host).substr(0, colon);
  if (host_part != "127.0.0.1" && host_part != "localhost") return bare_text(403, "Forbidden");

  if (auto origin = request.headers.get("Origin")) {
    if (!is_visible_ascii(*origin) || *origin != "http://" + host) return bare_text(403, "Forbidden");
  }

  // Paths outside /api/, such as the page itself, need only the Host and Origin checks.
  if (!path.starts_with("/api/")) return std::nullopt;
  auto cookie = session_cookie(request.headers);
  if (cookie && constant_time_eq(*cookie, token)) return std::nullopt;
  return http::Response::json(401, R"({"error":"Unauthorized","success":false})");
}

}  // namespace orvane::utility::api_server
