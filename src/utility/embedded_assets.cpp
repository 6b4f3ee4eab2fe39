/*
 * Finds embedded files and answers browser requests with them. AssetTable::get binary-searches a
 * sorted table of files by path. content_type_for binary-searches a sorted table of extensions.
 * serve_embedded maps the root to index.html, then tries the exact file, then falls back to the
 * page. It answers 404 only when the page itself is absent.
 */
#include "utility/embedded_assets.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/utf8.h"

namespace orvane::utility::api_server {

namespace {

constexpr std::string_view PAGE = "index.html";
constexpr std::string_view OCTET_STREAM = "application/octet-stream";

struct MimeEntry {
  std::string_view extension;  // lower case, without the dot
  std::string_view type;
};

// The usual web types, sorted by extension for the binary search below.
constexpr MimeEntry MIME_TYPES[] = {
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"md", "text/markdown"},
    {"mjs", "text/javascript"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml"},
    {"zip", "application/zip"},
};

// Checked at compile time: an unsorted entry would make lower_bound miss extensions that are
// present.
static_assert(std::ranges::is_sorted(MIME_TYPES, {}, &MimeEntry::extension));

http::Response file_response(std::string_view content_type, std::string_view content) {
  http::Response response;
  response.status = 200;
  response.headers.set("Content-Type", std::string(content_type));
  response.body.assign(content);
  return response;
}

}  // namespace

std::optional<EmbeddedFile> AssetTable::get(std::string_view path) const {
  // A copy is needed because separators are rewritten, e.g. public\logo.png is looked up as
  // public/logo.png.
  std::string key(path);
  std::ranges::replace(key, '\\', '/');
  auto it = std::ranges::lower_bound(rows_, std::string_view(key), {}, &EmbeddedFile::path);
  // lower_bound lands on the first path not less than the key, so equality must still be tested: a
  // missing key lands on a neighbour or the end.
  if (it == rows_.end() || it->path != key) return std::nullopt;
  return *it;
}

std::string_view content_type_for(std::string_view path) {
  // Only the last component is examined, so a dot in a directory does not count: for dir.v2/readme
  // the name is readme, which has no dot.
  auto component_start = path.find_last_of("/\\");
  std::string_view name = component_start == std::string_view::npos ? path : path.substr(component_start + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return OCTET_STREAM;
  std::string_view extension = name.substr(dot + 1);
  // A trailing dot leaves an empty extension, so "archive." gets octet-stream.
  if (extension.empty() || !is_valid_utf8(extension)) return OCTET_STREAM;
  std::string lower(extension);
  // Only ASCII A-Z are lowered: "Bundle.JS" becomes "js" and maps to text/javascript. Other bytes
  // pass unchanged and cannot match the all-ASCII table.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  auto it = std::ranges::lower_bound(MIME_TYPES, std::string_view(lower), {}, &MimeEntry::extension);
  if (it == std::ranges::end(MIME_TYPES) || it->extension != lower) return OCTET_STREAM;
  return it->type;
}

http::Response serve_embedded(const AssetTable& table, std::string_view path) {
  // The root becomes index.html and is served by the first branch with content_type_for's
  // "text/html", not the fallback's charset-bearing type.
  if (path.empty() || path == "/") path = PAGE;
  if (auto file = table.get(path)) return file_response(content_type_for(path), file->content);
  // Any path missing from the table still gets status 200 with the page, not a 404.
  if (auto page = table.get(PAGE)) return file_response("text/html; charset=utf-8", page->content);
  http::Response not_found;
  not_found.status = 404;
  not_found.body = "Not Found";
  return not_found;
}

http::Response serve_embedded(std::string_view path) {
  return serve_embedded(LumenpaneAssets::table(), path);
}

}  // namespace orvane::utility::api_server
