/*
 * Tests the shared crypto helpers: standard and base64url encoding and their strict decoders,
 * digests and HMAC-SHA256 against known answers, random hex and alphabet draws, length-and-content
 * equality, and CRLF line ends.
 */
#include "common/crypto.h"
#include "common/base64.h"

#include <gtest/gtest.h>

#include <set>

namespace orvane::crypto {
namespace {

TEST(Base64, EncodesAndDecodesStandardPaddedText) {
  // The bytes fb ff 00 split into six-bit groups 62, 63, 60 and 0, which is "+/8A". This covers
  // the two symbols specific to the standard alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, RefusesNonStandardText) {
  // Each text here is refused: missing or misplaced padding, whitespace, url-alphabet characters,
  // or padded blocks joined together. "Zh==" fails because 'h' is 33, whose low four bits are
  // nonzero where padding bits must be zero. "Zm9=" fails the same way.
  for (const char* text : {"Zg", "Zg=", "Zm9v\n", "Zm 9", "Zm9-", "Zm_v", "Z===", "=Zm9", "Zg==Zg==", "Zh==", "Zm9=",
                           "Zm8=Zm8="}) {
    auto decoded = base64_decode(text);
    EXPECT_FALSE(decoded) << text;
    if (!decoded) {
      // Every refusal carries the same message, whatever the cause.
      EXPECT_EQ(decoded.error().message, "Invalid base64 text");
    }
  }
}

TEST(Base64, UrlFormDecodesOnlyCanonicalUnpaddedText) {
  // The url form accepts no padding. "-_-_" is 62 63 62 63, which gives fb ff bf. "Zm9vY" leaves
  // one character of six bits, which cannot carry a byte.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"-_-_", "\xfb\xff\xbf"},
      {"Zg==", std::nullopt},  // padding
      {"Zh", std::nullopt},    // set padding bits
      {"Zm9vY", std::nullopt}, // a single leftover character
      {"+/8A", std::nullopt},  // the standard alphabet
      {"Zm 9", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(base64url_decode(text), bytes) << text;
}

TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // sha256_hex must equal the hex form of the raw digest.
  EXPECT_EQ(to_hex(sha256("abc")), sha256_hex("abc"));
  EXPECT_EQ(to_hex(sha384("abc")),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
            "8086072ba1e7cc2358baeca134c825a7");
}

TEST(Digest, HmacSha256HexFollowsRfc4231) {
  // RFC 4231 test cases 1, 2 and 6 (the last with a key longer than the block).
  EXPECT_EQ(hmac_sha256_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An empty key and an empty message still give a fixed tag.
  EXPECT_EQ(hmac_sha256_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Random, HexAndAlphabet) {
  // The argument counts bytes: 32 bytes give 64 lowercase hex digits.
  auto hex = random_hex(32);
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->size(), 64u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);

  auto drawn = random_from_alphabet("ab", 4000);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->find_first_not_of("ab"), std::string::npos);
  // With 4000 draws from two letters, about 2000 'a' are expected. The bounds of 1000 and 3000
  // fail only for a badly skewed draw.
  const auto as = std::count(drawn->begin(), drawn->end(), 'a');
  EXPECT_GT(as, 1000);  // far from any plausible fair outcome only when the draw is broken
  EXPECT_LT(as, 3000);
  // An empty alphabet cannot be drawn from, so the call fails.
  EXPECT_FALSE(random_from_alphabet("", 4));
}

TEST(ConstantTimeEquals, ComparesLengthAndEveryByte) {
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abC"));
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
  EXPECT_FALSE(constant_time_equals("abc", ""));
  // An embedded NUL is compared like any other byte, so the comparison does not stop at the first
  // zero.
  EXPECT_FALSE(constant_time_equals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(ToCrlf, EveryLineEndBecomesCrLf) {
  // A line already ending in \r\n is left alone rather than doubled, and a lone \n gains its \r.
  EXPECT_EQ(to_crlf("a\nb\r\nc\n"), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(to_crlf("\n"), "\r\n");
  EXPECT_EQ(to_crlf("no end"), "no end");
}

}  // namespace
}  // namespace orvane::crypto
