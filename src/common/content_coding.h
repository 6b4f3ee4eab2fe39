// Content codings of request bodies (Content-Encoding): gzip, deflate, br and
// zstd, decoded with a limit on the decoded size.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace orvane::http {

enum class ContentCoding { identity, gzip, deflate, br, zstd };

// The coding a Content-Encoding value names: "gzip" (or "x-gzip"), "deflate"
// (the zlib format), "br" or "zstd", ASCII case ignored, blanks around it
// allowed. Any other value, a list of codings included, counts as identity.
ContentCoding content_coding(std::string_view header_value);

enum class DecodeFailure {
  bad,        // not valid data of the coding, or cut short
  too_large,  // the decoded bytes would pass the limit
};

// The decoded body. Decoding stops as soon as the output would pass `limit`,
// so a small body can never make us hold a large one. Identity gives the body
// itself (too_large when it is longer than `limit`).
std::expected<std::string, DecodeFailure> decode_body(ContentCoding coding, std::string_view body,
                                                      std::size_t limit);

}  // namespace orvane::http
