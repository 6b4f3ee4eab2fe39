// The browser UI's files, built into the program as one read-only table, and
// their delivery by the local server's catch-all GET route.
//
// The table is generated at build time (see src/core/Lumenpane/CMakeLists.txt):
// the page "index.html", the loader script and WebAssembly module named by a
// hash of their content, the stylesheet named by a hash of its content, and
// the pictures under "public/". The page carries the SHA-384 integrity value of
// the stylesheet, the loader and the module as stored in the table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/http_types.h"

namespace orvane::utility::api_server {

// One embedded file. Its texts view constant data that lives as long as the program.
struct EmbeddedFile {
  std::string_view path;                        // relative, forward slashes, no leading slash
  std::string_view content;                     // the file's bytes
  std::array<unsigned char, 32> digest{};       // SHA-256 of content
  std::optional<std::uint64_t> last_modified;   // source file's modification time, Unix seconds
  std::optional<std::uint64_t> created;         // source file's creation time, Unix seconds
};

// A read-only table of files sorted ascending by path in plain byte order.
// Safe to read from any number of threads.
class AssetTable {
 public:
  // `rows` must be sorted by path and must outlive the table.
  constexpr explicit AssetTable(std::span<const EmbeddedFile> rows) : rows_(rows) {}

  // The row whose path equals `path` once every backslash in it is a forward
  // slash; only an exact, case-sensitive match counts.
  std::optional<EmbeddedFile> get(std::string_view path) const;
  std::span<const EmbeddedFile> rows() const { return rows_; }

 private:
  std::span<const EmbeddedFile> rows_;
};

// The browser UI's files compiled into this program.
struct LumenpaneAssets {
  static std::optional<EmbeddedFile> get(std::string_view path) { return table().get(path); }
  static const AssetTable& table();
};

// The Content-Type for `path` by its extension (the text behind the last dot of
// its last component, "/" and "\" both separating components), from the
// common table of file extensions; "application/octet-stream" when there is no
// extension, it is not UTF-8 text or the table does not know it.
std::string_view content_type_for(std::string_view path);

// Handler of the catch-all route GET "/{path:.*}". `path` is the route parameter:
// the percent-decoded request path after its leading slash, without the query.
// An empty path or "/" means "index.html". A file of the table is answered 200
// with the Content-Type of content_type_for(path) and the file as the body; any
// other path is answered with the page as "text/html; charset=utf-8"; when the
// table holds no page either, 404 with the body "Not Found" and no Content-Type.
// No other header is set.
http::Response serve_embedded(std::string_view path);
// The same over another table.
http::Response serve_embedded(const AssetTable& table, std::string_view path);

}  // namespace orvane::utility::api_server
