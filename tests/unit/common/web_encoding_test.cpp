/*
 * Pins three encoders against fixed outputs. `form_encode` keeps letters, digits and `*-._`, turns
 * a space into `+` and writes every other byte as `%` plus two uppercase hex digits. The pair
 * overload joins name=value pairs with `&`. Base64 comes in a padded standard form and an unpadded
 * url form, and the last test derives a PKCE S256 challenge from its verifier.
 */
#include "common/base64.h"
#include "common/web_encoding.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

namespace orvane {
namespace {

TEST(WebEncoding, FormEncode) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"openid email profile", "openid+email+profile"},
      {"http://127.0.0.1:8000/api/oauth2/callback", "http%3A%2F%2F127.0.0.1%3A8000%2Fapi%2Foauth2%2Fcallback"},
      {"a+b=c&d~e%", "a%2Bb%3Dc%26d%7Ee%25"},
      {std::string("\x00\xff\n", 3), "%00%FF%0A"},
  };
  for (const Case& c : cases) EXPECT_EQ(form_encode(c.in), c.out) << c.in;
  EXPECT_EQ(form_encode({{"a b", "1"}, {"c", "x/y"}}), "a+b=1&c=x%2Fy");
}

TEST(WebEncoding, Base64Forms) {
  struct Case {
    std::string in, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.standard) << c.in;
    EXPECT_EQ(base64url_encode(c.in), c.url) << c.in;
  }
}

TEST(WebEncoding, PkceS256Example) {
  // Verifier and challenge of the PKCE definition's worked example.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // OpenSSL's one-shot SHA256 writes the 32-byte digest of the verifier's text.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // The digest is wrapped with its explicit size because it may contain NUL bytes; its url-form
  // base64 is the challenge.
  EXPECT_EQ(base64url_encode(std::string(reinterpret_cast<const char*>(digest), sizeof digest)),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace orvane
