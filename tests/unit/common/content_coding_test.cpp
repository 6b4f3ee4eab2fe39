/*
 * Tests that content_coding() maps Content-Encoding values to codings, and that decode_body()
 * decodes each coding under a byte limit. Bodies come from the compressors in support/compress.h.
 * The tests cover round trips, the limit exactly met and just exceeded, a small body that expands
 * past the limit, damaged input, and the identity coding.
 */
#include "common/content_coding.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/compress.h"

namespace orvane::http {
namespace {

TEST(ContentCoding, HeaderValuesNameCodings) {
  // Values are matched case-insensitively after trimming, and x-gzip counts as gzip. An empty
  // value, a list of codings, or an unknown name all give identity.
  const std::vector<std::pair<std::string, ContentCoding>> cases = {
      {"gzip", ContentCoding::gzip},      {"x-gzip", ContentCoding::gzip},      {" GZip ", ContentCoding::gzip},
      {"deflate", ContentCoding::deflate}, {"br", ContentCoding::br},           {"ZSTD", ContentCoding::zstd},
      {"identity", ContentCoding::identity}, {"", ContentCoding::identity},    {"gzip, br", ContentCoding::identity},
      {"compress", ContentCoding::identity},
  };
  for (const auto& [value, coding] : cases) EXPECT_EQ(content_coding(value), coding) << value;
}

struct Codec {
  const char* name;
  ContentCoding coding;
  std::function<std::string(const std::string&)> compress;
};

// The deflate coding here is the zlib-wrapped stream from zlib_compress.
const std::vector<Codec> CODECS = {
    {"gzip", ContentCoding::gzip, test::gzip_compress},
    {"deflate", ContentCoding::deflate, test::zlib_compress},
    {"br", ContentCoding::br, test::brotli_compress},
    {"zstd", ContentCoding::zstd, test::zstd_compress},
};

TEST(ContentCoding, EachCodingDecodesAndHonoursTheLimit) {
  const std::string text = R"({"username":"admin","password":"secret"})";
  // The 3 MiB of 'x' exceeds the 2'097'152-byte (2 MiB) limit used below, while its compressed
  // form is small.
  const std::string big(3 * 1024 * 1024, 'x');  // compresses to a few kilobytes
  for (const auto& codec : CODECS) {
    std::string packed = codec.compress(text);
    auto decoded = decode_body(codec.coding, packed, 1024);
    ASSERT_TRUE(decoded) << codec.name;
    EXPECT_EQ(*decoded, text) << codec.name;
    // Exactly at the limit passes, one byte over does not.
    EXPECT_TRUE(decode_body(codec.coding, packed, text.size())) << codec.name;
    auto over = decode_body(codec.coding, packed, text.size() - 1);
    ASSERT_FALSE(over) << codec.name;
    EXPECT_EQ(over.error(), DecodeFailure::too_large) << codec.name;
    // A small body that expands past the limit is stopped.
    auto bomb = decode_body(codec.coding, codec.compress(big), 2'097'152);
    ASSERT_FALSE(bomb) << codec.name;
    EXPECT_EQ(bomb.error(), DecodeFailure::too_large) << codec.name;
  }
}

TEST(ContentCoding, DamagedDataIsRefused) {
  const std::string text(5000, 'y');
  for (const auto& codec : CODECS) {
    std::string packed = codec.compress(text + "tail of the text that makes the stream longer");
    // Keeping only the first half of the compressed bytes leaves an incomplete stream, which must
    // be reported as bad rather than as a short body.
    std::string truncated = packed.substr(0, packed.size() / 2);
    auto cut = decode_body(codec.coding, truncated, 1 << 20);
    ASSERT_FALSE(cut) << codec.name;
    EXPECT_EQ(cut.error(), DecodeFailure::bad) << codec.name;
    // Text that is not in the named coding is refused as bad for every codec.
    auto garbage = decode_body(codec.coding, "this is not compressed at all", 1 << 20);
    ASSERT_FALSE(garbage) << codec.name;
    EXPECT_EQ(garbage.error(), DecodeFailure::bad) << codec.name;
  }
  // Bytes after a complete deflate stream are refused; further gzip members are decoded.
  EXPECT_FALSE(decode_body(ContentCoding::deflate, test::zlib_compress("a") + "junk", 100));
  // Two gzip members back to back decode to their texts joined: "ab" and "cd" give "abcd".
  auto members = decode_body(ContentCoding::gzip, test::gzip_compress("ab") + test::gzip_compress("cd"), 100);
  ASSERT_TRUE(members);
  EXPECT_EQ(*members, "abcd");
}

TEST(ContentCoding, IdentityKeepsTheBodyWithinTheLimit) {
  // The limit also applies to identity bodies: 3 bytes pass a limit of 3, and 4 bytes fail.
  EXPECT_EQ(decode_body(ContentCoding::identity, "abc", 3).value(), "abc");
  EXPECT_EQ(decode_body(ContentCoding::identity, "abcd", 3).error(), DecodeFailure::too_large);
  // An empty body under a compressed coding decodes to empty instead of failing.
  EXPECT_EQ(decode_body(ContentCoding::zstd, "", 3).value(), "");
}

}  // namespace
}  // namespace orvane::http
