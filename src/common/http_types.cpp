/*
 * Implements the request and answer helpers: case-blind header lookup over an ordered field list,
 * response builders that set Content-Type, one percent-decoder shared by path, strict and form
 * decoding, query splitting and UTF-8-checked query parsing, and JSON body reading. Query parsing
 * flows from query_pairs through decode_form_part to decode, filling a QueryMap. json_body builds
 * on json_body_text, and both return a ready 400 Response as their error.
 */
#include "common/http_types.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"
#include "common/utf8.h"

namespace orvane::http {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Linear scan where the first matching field wins, so a repeated field yields the value that
// arrived first.
std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_)
    if (iequals(n, name)) out.push_back(v);
  return out;
}

// Removing first and then appending leaves one field of that name, but moves it to the end of the
// arrival order.
void Headers::set(std::string name, std::string value) {
  remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

Response Response::json(unsigned status, std::string body) {
  Response r{status, {}, std::move(body)};
  r.headers.set("Content-Type", "application/json");
  return r;
}

Response Response::json(unsigned status, const nlohmann::json& value) {
  // An indent of -1 gives compact output, and the replace handler substitutes invalid UTF-8
  // instead of throwing.
  return json(status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response Response::json(unsigned status, const nlohmann::ordered_json& value) {
  return json(status, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Response Response::text(unsigned status, std::string body) {
  Response r{status, {}, std::move(body)};
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  return r;
}

Response Response::empty(unsigned status) { return Response{status, {}, {}}; }

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "application/json" and the "+json" family, parameters ignored.
bool is_json_media_type(std::string_view value) {
  // The essence is the part before any ';', trimmed and lower-cased: "Application/Problem+JSON;
  // charset=utf-8" gives "application/problem+json", whose subtype "problem+json" passes.
  std::string essence = lower(trim(value.substr(0, value.find(';'))));
  if (!essence.starts_with("application/")) return false;
  std::string_view sub = std::string_view(essence).substr(12);
  // The size check rejects a bare "+json" subtype with nothing before the suffix.
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

// The one percent-decoder: "%XX" becomes its byte; with `plus_is_blank` a
// "+" becomes a blank. A "%" without two hex digits after it is kept as it is,
// or, when `strict`, fails the whole decode.
std::optional<std::string> decode(std::string_view text, bool plus_is_blank, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text, so a trailing "%4" fails the bound and is treated as
      // a lone '%'.
      const int hi = i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        // For example, "%2F" gives 2*16+15 = 47, the byte '/'.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      if (strict) return std::nullopt;
    }
    // A '%' kept in lax mode also lands here and is copied unchanged.
    out.push_back(plus_is_blank && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace

// Non-strict decoding never yields nullopt, so these dereferences always find a value.
std::string percent_decode(std::string_view text) { return *decode(text, false, false); }
std::optional<std::string> percent_decode_strict(std::string_view text) { return decode(text, false, true); }
std::string form_decode(std::string_view text) { return *decode(text, true, false); }

std::vector<std::pair<std::string_view, std::string_view>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The views point into `query`, so the caller's text must outlive the result. "a=1&&b" gives
    // ("a","1") and ("b",""), and the empty middle pair is skipped.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    out.emplace_back(pair.substr(0, eq), eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
  }
  return out;
}

namespace {

// One name or value of a form-encoded query; every escape must be complete
// and the decoded bytes must be UTF-8.
std::expected<std::string, std::string> decode_form_part(std::string_view text) {
  // Decoding is strict with '+' as a blank: "a+b%20c" becomes "a b c", while "%zz" fails.
  auto out = decode(text, true, true);
  if (!out) return std::unexpected("invalid percent escape in \"" + std::string(text) + "\"");
  if (!is_valid_utf8(*out)) return std::unexpected("\"" + std::string(text) + "\" does not decode to UTF-8 text");
  return std::move(*out);
}

}  // namespace

std::expected<QueryMap, std::string> parse_query(std::string_view query) {
  QueryMap out;
  for (auto [raw_name, raw_value] : query_pairs(query)) {
    auto name = decode_form_part(raw_name);
    if (!name) return std::unexpected(name.error());
    auto value = decode_form_part(raw_value);
    if (!value) return std::unexpected(value.error());
    // Assignment overwrites, so "x=1&x=2" leaves x as "2". The first failing name or value aborts
    // the whole parse.
    out[std::move(*name)] = std::move(*value);
  }
  return out;
}

Response json_error_response(std::string_view detail) {
  return Response::text(400, "Json deserialize error: " + std::string(detail));
}

std::expected<std::string_view, Response> json_body_text(const Request& request) {
  auto type = request.headers.get("Content-Type");
  // A missing Content-Type is refused just like a non-JSON one. The returned view refers into
  // request.body and lives only as long as the request.
  if (!type || !is_json_media_type(*type)) return std::unexpected(Response::text(400, "Content type error"));
  return std::string_view(request.body);
}

std::expected<nlohmann::json, Response> json_body(const Request& request) {
  auto text = json_body_text(request);
  if (!text) return std::unexpected(text.error());
  try {
    return nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    // The prefix is cut only when the message begins with '[' and contains "] ". Any other text is
    // passed through whole.
    if (auto close = what.find("] "); what.starts_with("[") && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    return std::unexpected(json_error_response(what));
  }
}

}  // namespace orvane::http
