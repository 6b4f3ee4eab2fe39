// Compressed forms of a text in the content codings our servers decode, for
// tests that send encoded request bodies.
#pragma once

#include <string>

namespace orvane::test {

std::string gzip_compress(const std::string& data);
std::string zlib_compress(const std::string& data);  // the "deflate" coding
std::string brotli_compress(const std::string& data);
std::string zstd_compress(const std::string& data);

}  // namespace orvane::test
