/*
 * Produces request bodies in four content codings through the one-shot zlib, Brotli and Zstandard
 * calls. Each call writes into a buffer sized from the library's worst-case bound, and the buffer
 * is then trimmed to the bytes written; any library failure throws std::runtime_error.
 */
#include "support/compress.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace orvane::test {

namespace {

// Compresses `data` in a single deflate call at best compression; as zlib defines window bits, 15
// gives a zlib wrapper and 15 + 16 a gzip wrapper.
std::string deflate_with(const std::string& data, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // The buffer holds deflateBound bytes, so one Z_FINISH call is expected to end the stream.
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // Ended before the check, so the stream is released on the failure path too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace

std::string gzip_compress(const std::string& data) { return deflate_with(data, 15 + 16); }

std::string zlib_compress(const std::string& data) { return deflate_with(data, 15); }

std::string brotli_compress(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size == 0 ? data.size() + 1024 : size, '\0');
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  // `size` now holds the number of bytes the encoder wrote.
  out.resize(size);
  return out;
}

std::string zstd_compress(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd compression failed");
  out.resize(n);
  return out;
}

}  // namespace orvane::test
