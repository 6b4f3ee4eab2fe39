/*
 * Checks UTF-8 well-formedness by decoding each sequence, and trims Unicode white space from both
 * ends of a view by matching the encoded bytes of each white-space character directly, without
 * decoding.
 */
#include "common/utf8.h"

#include <array>
#include <cstdint>

namespace orvane {

namespace {

// Length of the Unicode white-space character (White_Space property) that
// `text` starts with, or 0.
std::size_t leading_space(std::string_view t) {
  if (t.empty()) return 0;
  unsigned char c = t[0];
  // Space and the control bytes 0x09 to 0x0D are the single-byte white space.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](std::string_view prefix) { return t.starts_with(prefix); };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return 3;
  // U+2000 to U+200A
  if (t.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(t[1]) == 0x80 &&
      static_cast<unsigned char>(t[2]) >= 0x80 && static_cast<unsigned char>(t[2]) <= 0x8A)
    return 3;
  return 0;
}

// Length of the white-space character that `text` ends with, or 0.
std::size_t trailing_space(std::string_view t) {
  for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len) {
    // A suffix counts only when leading_space consumes exactly all of it, tried from one to three
    // bytes.
    if (leading_space(t.substr(t.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length;
    std::uint32_t code;
    // ASCII bytes stand alone; a continuation byte or a byte from 0xF8 up as first byte reaches
    // the final else and is refused.
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2;
      code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      code = byte & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // smallest[length] is the lowest code point that needs that many bytes, so C0 80, decoding to
    // 0, fails as overlong; ED A0 80 decodes to 0xD800 and fails as a surrogate.
    static constexpr std::array<std::uint32_t, 5> smallest{0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

}  // namespace orvane
