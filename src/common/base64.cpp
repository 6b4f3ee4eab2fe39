/*
 * Converts between bytes and base64 text. Encoding uses OpenSSL's EVP_EncodeBlock. Decoding is
 * done by hand and accepts only canonical text: quartets, '=' only at the end, and zero leftover
 * bits. The URL variants swap '+' and '/' for '-' and '_' and drop the padding. base64url_decode
 * works through a running bit accumulator instead of quartets.
 */
#include "common/base64.h"

#include <openssl/evp.h>

#include <cstdint>

namespace orvane {

namespace {

// The 6-bit value of `c` in the alphabet whose last two characters are `c62`
// and `c63`; -1 outside it.
int base64_value(char c, char c62 = '+', char c63 = '/') {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == c62) return 62;
  if (c == c63) return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // The buffer holds 4 * ceil(n / 3) characters; 5 bytes give 8. It is then trimmed to the length
  // EVP_EncodeBlock returns.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  // No whitespace or unpadded input is accepted; the length must be a multiple of 4.
  if (text.size() % 4 != 0) return fail("Invalid base64 text");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      // '=' is accepted only in the final quartet at positions 2 and 3. "QQ=A" fails below because
      // data follows the '='.
      if (c == '=' && last && k >= 2) {
        ++padding;
        v[k] = 0;
        continue;
      }
      if (padding > 0) return fail("Invalid base64 text");  // data after '='
      v[k] = base64_value(c);
      if (v[k] < 0) return fail("Invalid base64 text");
    }
    const unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    // Canonical form only: the bits that padding leaves over must be zero.
    if ((padding == 1 && (triple & 0xFF) != 0) || (padding == 2 && (triple & 0xFFFF) != 0)) {
      return fail("Invalid base64 text");
    }
    // Each quartet yields three bytes minus one per '='.
    out.push_back(static_cast<char>((triple >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((triple >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(triple & 0xFF));
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64_value(c, '-', '_');
    if (v < 0) return std::nullopt;
    // acc is unsigned, so high bits shifted out wrap away. Only the bits not yet emitted matter.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // A single leftover character, or set padding bits, is not canonical.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace orvane
