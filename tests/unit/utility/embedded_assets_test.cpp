/*
 * Tests the compiled-in web assets and the function that serves them. It covers the table's rows,
 * exact-path lookup, the page's links and integrity values against the bundled files, image sizes,
 * and the mapping from file extension to Content-Type. The helpers recompute what the build is
 * expected to produce: a SHA-384 integrity string, a 16-hex-digit name hash and the stored page.
 * serve_embedded answers unknown paths with the page and returns 404 only when a table has no
 * page.
 */
#include "utility/embedded_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <regex>
#include <string>

#include "common/base64.h"
#include "common/crypto.h"

namespace orvane::utility::api_server {
namespace {

// The type expected when the page is served for an unknown path. The root path gets plain
// "text/html" instead.
const std::string PAGE_TYPE = "text/html; charset=utf-8";

// Base64 of the raw 48-byte SHA-384 digest, not of its hex form, behind the "sha384-" prefix.
std::string integrity(std::string_view bytes) { return "sha384-" + base64_encode(crypto::sha384(bytes)); }

// The first 16 hex digits (64 bits) of the SHA-256 digest, the form used in asset file names.
std::string hash16(std::string_view bytes) { return crypto::sha256_hex(bytes).substr(0, 16); }

// Returns an empty string when the table has no page, so comparisons fail instead of dereferencing
// an empty result.
std::string page() {
  auto file = LumenpaneAssets::get("index.html");
  return file ? std::string(file->content) : std::string();
}

// The one row whose path matches `pattern`.
EmbeddedFile only_row(const std::string& pattern) {
  const std::regex re(pattern);
  std::vector<EmbeddedFile> found;
  for (const auto& row : LumenpaneAssets::table().rows()) {
    if (std::regex_match(row.path.begin(), row.path.end(), re)) found.push_back(row);
  }
  // Zero or several matches record a failure. A default row is then returned, so later checks fail
  // instead of crashing.
  EXPECT_EQ(found.size(), 1u) << pattern;
  return found.empty() ? EmbeddedFile{} : found.front();
}

void expect_only_content_type(const http::Response& response, const std::string& type) {
  // An ASSERT in a void helper returns only from this helper, so the calling test goes on after a
  // wrong header count.
  ASSERT_EQ(response.headers.fields().size(), 1u);
  EXPECT_EQ(response.headers.get("Content-Type"), type);
}

// Strictly increasing paths also rule out duplicates. Each digest holds the raw SHA-256 bytes of
// the row's content and is compared as a byte string.
TEST(LumenpaneAssets, TableIsSortedAndEveryRowCarriesItsDigestAndTimes) {
  auto rows = LumenpaneAssets::table().rows();
  ASSERT_EQ(rows.size(), 6u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (i > 0) {
      EXPECT_LT(rows[i - 1].path, row.path);
    }
    EXPECT_FALSE(row.content.empty()) << row.path;
    EXPECT_EQ(std::string(row.digest.begin(), row.digest.end()), crypto::sha256(row.content)) << row.path;
    EXPECT_TRUE(row.last_modified.has_value()) << row.path;
    EXPECT_TRUE(row.created.has_value()) << row.path;
  }
  for (const char* path : {"index.html", "public/center_banner.png", "public/orvane_center.png"}) {
    EXPECT_TRUE(LumenpaneAssets::get(path)) << path;
  }
}

TEST(LumenpaneAssets, LookupIsExactAfterTurningBackslashesIntoSlashes) {
  // Backslashes become slashes and nothing else changes. Case, leading or doubled slashes,
  // trailing spaces and bare directory names all miss.
  auto banner = LumenpaneAssets::get("public\\center_banner.png");
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->path, "public/center_banner.png");
  for (const char* path : {"", "/", "index", "index.html ", "/index.html", "Index.html", "Public/center_banner.png",
                           "public", "public/", "public//center_banner.png"}) {
    EXPECT_FALSE(LumenpaneAssets::get(path)) << path;
  }
}

// The loader and the module are named by the hash of both, the stylesheet by
// its own, and the page carries each one's SHA-384 of the bytes in the table.
TEST(LumenpaneAssets, PageNamesOneBuildWithMatchingIntegrityValues) {
  const EmbeddedFile loader = only_row(R"(Lumenpane-[0-9a-f]{16}\.js)");
  const EmbeddedFile module = only_row(R"(Lumenpane-[0-9a-f]{16}_bg\.wasm)");
  const EmbeddedFile stylesheet = only_row(R"(styles-[0-9a-f]{16}\.css)");
  // The bundle hash covers the loader bytes followed by the module bytes, so changing either file
  // renames both.
  const std::string bundle = hash16(std::string(loader.content) + std::string(module.content));
  EXPECT_EQ(loader.path, "Lumenpane-" + bundle + ".js");
  EXPECT_EQ(module.path, "Lumenpane-" + bundle + "_bg.wasm");
  EXPECT_EQ(stylesheet.path, "styles-" + hash16(stylesheet.content) + ".css");
  // An explicit length is given because the WebAssembly magic starts with a NUL byte.
  EXPECT_TRUE(module.content.starts_with(std::string_view("\0asm", 4)));
  EXPECT_NE(loader.content.find("export default"), std::string_view::npos);

  // Every local file the page links, with its integrity value.
  const std::string html = page();
  // Captures rel, the path without its leading slash, and the integrity value. The lazy [^>]*?
  // skips any attributes between href and integrity.
  const std::regex link(R"re(<link rel="([a-z]+)" href="/([^"]+)"[^>]*? integrity="([^"]+)")re");
  std::map<std::string, std::pair<std::string, std::string>> linked;  // path -> (rel, integrity)
  for (auto it = std::sregex_iterator(html.begin(), html.end(), link); it != std::sregex_iterator(); ++it) {
    // Keyed by path. Because the whole map must equal the expected three entries, any extra local
    // link that carries an integrity value fails the test.
    linked[(*it)[2]] = {(*it)[1], (*it)[3]};
  }
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {std::string(stylesheet.path), {"stylesheet", integrity(stylesheet.content)}},
      {std::string(loader.path), {"modulepreload", integrity(loader.content)}},
      {std::string(module.path), {"preload", integrity(module.content)}},
  };
  EXPECT_EQ(linked, expected);

  // The start script imports that loader and hands it that module.
  EXPECT_NE(html.find("import init, * as bindings from \"/" + std::string(loader.path) + "\""), std::string::npos);
  EXPECT_NE(html.find("locateFile: () => \"/" + std::string(module.path) + "\""), std::string::npos);
}

// After the 8-byte signature come a 4-byte chunk length and the IHDR tag at offset 12, then the
// big-endian width at 16 and height at 20. Byte 25 is the colour type. 33 bytes cover the
// signature, length, tag, 13 data bytes and the CRC. Shorter or non-PNG input gives {0, 0}.
std::pair<std::uint32_t, std::uint32_t> png_size(std::string_view png) {
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{static_cast<unsigned char>(png[at])} << 24 |
           std::uint32_t{static_cast<unsigned char>(png[at + 1])} << 16 |
           std::uint32_t{static_cast<unsigned char>(png[at + 2])} << 8 |
           std::uint32_t{static_cast<unsigned char>(png[at + 3])};
  };
  if (png.size() < 33 || !png.starts_with("\x89PNG\r\n\x1a\n") || png.substr(12, 4) != "IHDR") return {0, 0};
  EXPECT_EQ(png[25], 6) << "colour type: RGB with alpha";
  return {be32(16), be32(20)};
}

TEST(LumenpaneAssets, PicturesHaveTheirSizes) {
  auto banner = LumenpaneAssets::get("public/center_banner.png");
  auto logo = LumenpaneAssets::get("public/orvane_center.png");
  ASSERT_TRUE(banner && logo);
  EXPECT_EQ(png_size(banner->content), std::make_pair(1089u, 170u));
  EXPECT_EQ(png_size(logo->content), std::make_pair(450u, 450u));
}

TEST(ServeEmbedded, EveryRowIsServedWithTheTypeOfItsExtension) {
  const std::map<std::string, std::string> types = {
      {"js", "text/javascript"}, {"wasm", "application/wasm"}, {"html", "text/html"},
      {"png", "image/png"},      {"css", "text/css"},
  };
  for (const auto& row : LumenpaneAssets::table().rows()) {
    const std::string path(row.path);
    auto response = serve_embedded(path);
    EXPECT_EQ(response.status, 200u) << path;
    EXPECT_TRUE(response.body == row.content) << path;
    // The extension is the text after the last dot. types.at throws on an extension missing from
    // the map, which fails the test.
    expect_only_content_type(response, types.at(path.substr(path.rfind('.') + 1)));
  }
}

TEST(ServeEmbedded, PageForTheRootAndForEveryUnknownPath) {
  for (const char* path : {"", "/"}) {
    auto response = serve_embedded(path);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, page());
    expect_only_content_type(response, "text/html");
  }
  // Unknown names, a traversal attempt, case mismatches and a trailing slash all get the page with
  // 200. The backslash form still finds the real file.
  for (const char* path : {"no/such/file.js", "favicon.png", "Public/center_banner.png", "api/no-such-route",
                           "shell-exit", "index.html/", "../index.html", "//"}) {
    auto response = serve_embedded(path);
    EXPECT_EQ(response.status, 200u) << path;
    EXPECT_EQ(response.body, page()) << path;
    expect_only_content_type(response, PAGE_TYPE);
  }
  auto banner = serve_embedded("public\\center_banner.png");
  EXPECT_TRUE(banner.body == LumenpaneAssets::get("public/center_banner.png")->content);
  expect_only_content_type(banner, "image/png");
}

// A one-row table without index.html. Every path that would fall back to the page gets a 404 with
// no headers, while the stored row is still served.
TEST(ServeEmbedded, TableWithoutPageAnswersNotFound) {
  static constexpr EmbeddedFile ROWS[] = {{"a.css", "p{}", {}, std::nullopt, std::nullopt}};
  const AssetTable table{ROWS};
  for (const char* path : {"", "/", "index.html", "b.css"}) {
    auto response = serve_embedded(table, path);
    EXPECT_EQ(response.status, 404u) << path;
    EXPECT_EQ(response.body, "Not Found");
    EXPECT_TRUE(response.headers.fields().empty());
  }
  auto found = serve_embedded(table, "a.css");
  EXPECT_EQ(found.status, 200u);
  EXPECT_EQ(found.body, "p{}");
  expect_only_content_type(found, "text/css");
}

TEST(ContentType, ByTheExtensionOfTheLastComponent) {
  // Only the last component counts, after either kind of slash, and only its last extension.
  // Matching ignores case. A trailing dot, an unknown extension, a non-ASCII byte or no extension
  // all give the generic binary type.
  const std::pair<std::string, std::string> cases[] = {
      {"a.js", "text/javascript"},
      {"x/a.wasm", "application/wasm"},
      {"index.html", "text/html"},
      {"public/center_banner.png", "image/png"},
      {"public\\center_banner.png", "image/png"},
      {"styles.CSS", "text/css"},
      {"font.woff2", "font/woff2"},
      {"archive.tar.gz", "application/gzip"},
      {"noextension", "application/octet-stream"},
      {"dir.js/noextension", "application/octet-stream"},
      {"dir.js\\noextension", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"file.unknownkind", "application/octet-stream"},
      {"file.p\xffg", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace orvane::utility::api_server
