/*
 * Maps a Content-Encoding value to a coding and decodes request bodies with zlib, Brotli or zstd.
 * Each decoder fills a fixed chunk buffer, then checks the running total against the limit before
 * appending that chunk, so output is refused as soon as it would pass the limit. Bytes left after
 * a finished stream, and input that ends partway through a stream, both give bad.
 */
#include "common/content_coding.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <climits>
#include <memory>

#include "common/http_types.h"
#include "common/text.h"

namespace orvane::http {

namespace {

constexpr std::size_t CHUNK = 64 * 1024;

using Decoded = std::expected<std::string, DecodeFailure>;

// zlib's inflate; `window_bits` selects the gzip (31) or zlib (15) wrapper.
// Concatenated gzip members are all decoded, as gzip readers do.
Decoded inflate_body(std::string_view in, std::size_t limit, int window_bits) {
  // avail_in is a uInt, so a longer body could not be handed to zlib in one piece.
  if (in.size() > UINT_MAX) return std::unexpected(DecodeFailure::too_large);
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return std::unexpected(DecodeFailure::bad);
  // Once init has succeeded, the guard calls inflateEnd on every return.
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  std::string chunk(CHUNK, '\0');
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = chunk.size() - zs.avail_out;
    if (out.size() + produced > limit) return std::unexpected(DecodeFailure::too_large);
    out.append(chunk.data(), produced);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) return out;
      // Another gzip member follows; anything else after the end is refused.
      if (window_bits != 31 || inflateReset(&zs) != Z_OK) return std::unexpected(DecodeFailure::bad);
      // inflateReset keeps next_in and avail_in, so the loop goes on with the bytes of the next
      // gzip member.
      continue;
    }
    // Each call gets a fresh output chunk, so Z_BUF_ERROR with no input left means the stream
    // stopped before its end.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return std::unexpected(DecodeFailure::bad);  // cut short
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(DecodeFailure::bad);
  }
}

Decoded brotli_body(std::string_view in, std::size_t limit) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected(DecodeFailure::bad);
  std::size_t avail_in = in.size();
  auto next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  std::string out;
  std::string chunk(CHUNK, '\0');
  for (;;) {
    std::size_t avail_out = chunk.size();
    auto next_out = reinterpret_cast<std::uint8_t*>(chunk.data());
    // Each call consumes as much input as it can and fills at most one chunk; NEEDS_MORE_OUTPUT
    // means the chunk was full, and the loop drains it.
    auto rc = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    std::size_t produced = chunk.size() - avail_out;
    if (out.size() + produced > limit) return std::unexpected(DecodeFailure::too_large);
    out.append(chunk.data(), produced);
    switch (rc) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::unexpected(DecodeFailure::bad);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      default:  // error, or input ended before the stream did
        return std::unexpected(DecodeFailure::bad);
    }
  }
}

// One or more zstd frames.
Decoded zstd_body(std::string_view in, std::size_t limit) {
  std::string out;
  // Empty input counts as zero frames and decodes to an empty body.
  if (in.empty()) return out;
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return std::unexpected(DecodeFailure::bad);
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  // ZSTD_DStreamOutSize is the library's suggested output size, enough to hold at least one
  // complete block.
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  for (;;) {
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    std::size_t ret = ZSTD_decompressStream(ctx.get(), &output, &input);
    if (ZSTD_isError(ret)) return std::unexpected(DecodeFailure::bad);
    if (out.size() + output.pos > limit) return std::unexpected(DecodeFailure::too_large);
    out.append(chunk.data(), output.pos);
    if (input.pos == input.size) {
      // A return of 0 means the last frame is complete and fully flushed.
      if (ret == 0) return out;
      if (output.pos < output.size) return std::unexpected(DecodeFailure::bad);  // waits for bytes that never come
    }
  }
}

}  // namespace

ContentCoding content_coding(std::string_view header_value) {
  std::string_view value = trim(header_value);
  if (iequals(value, "gzip") || iequals(value, "x-gzip")) return ContentCoding::gzip;
  if (iequals(value, "deflate")) return ContentCoding::deflate;
  if (iequals(value, "br")) return ContentCoding::br;
  if (iequals(value, "zstd")) return ContentCoding::zstd;
  return ContentCoding::identity;
}

std::expected<std::string, DecodeFailure> decode_body(ContentCoding coding, std::string_view body,
                                                      std::size_t limit) {
  switch (coding) {
    case ContentCoding::gzip:
      // Adding 16 to the 15-bit window makes zlib expect a gzip header and trailer; inflate_body
      // tests for this value 31 to allow concatenated members.
      return inflate_body(body, limit, 15 + 16);
    case ContentCoding::deflate:
      return inflate_body(body, limit, 15);
    case ContentCoding::br:
      return brotli_body(body, limit);
    case ContentCoding::zstd:
      return zstd_body(body, limit);
    case ContentCoding::identity:
      break;
  }
  // Identity still obeys the limit, so callers get one size rule whatever the coding.
  if (body.size() > limit) return std::unexpected(DecodeFailure::too_large);
  return std::string(body);
}

}  // namespace orvane::http
