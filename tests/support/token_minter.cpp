/*
 * Builds compact tokens from three parts. The header and payload texts are base64url-encoded and
 * joined with '.', that text is signed, and the encoded signature is appended after another '.'.
 * The RS256 path signs with the test private key, read from the fixtures folder once per process.
 * The HS256 path uses HMAC-SHA256 under a caller's secret. valid_claims() supplies a payload that
 * the JSON overloads can sign.
 */
#include "support/token_minter.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

#include "common/base64.h"
#include "support/paths.h"

namespace orvane::test {
namespace {

// Fixtures are read from the source tree, not the build folder.
std::string fixture(const char* name) { return read_file(source_dir() / "tests" / "fixtures" / name); }

}  // namespace

std::string session_signing_key_pem() { return fixture("session_signing_key.pem"); }
std::string session_signing_cert_pem() { return fixture("session_signing_cert.pem"); }

std::string mint_rs256(std::string_view header_text, std::string_view payload_text) {
  const std::string signing_input =
      base64url_encode(header_text) + "." + base64url_encode(payload_text);
  // The key is parsed on the first call only. If parsing throws, the static stays uninitialized
  // and the next call tries again.
  static const std::shared_ptr<EVP_PKEY> key = [] {
    const std::string pem = session_signing_key_pem();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (k == nullptr) throw std::runtime_error("test signing key unreadable");
    return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
  }();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  // Calling EVP_DigestSign with a null buffer only reports the largest signature size in `len`.
  // The second call does the signing.
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  // The second call may write fewer bytes than the size first reported, so the string is cut to
  // the length actually written.
  sig.resize(len);
  return signing_input + "." + base64url_encode(sig);
}

std::string mint_rs256(const nlohmann::json& payload) {
  // payload.dump() gives compact JSON, so the token text depends only on the claims and their
  // order.
  return mint_rs256(R"({"alg":"RS256","typ":"JWT"})", payload.dump());
}

std::string mint_hs256(const nlohmann::json& payload, std::string_view secret) {
  const std::string signing_input =
      base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url_encode(payload.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC writes the 32-byte SHA-256 tag into `mac` and its length into `len`.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &len);
  return signing_input + "." + base64url_encode(std::string_view(reinterpret_cast<char*>(mac), len));
}

nlohmann::json valid_claims(std::int64_t now, const std::vector<std::string>& roles) {
  // The token expires an hour after `now` and is marked as issued at `now`.
  return {{"sub", "0b0e2c55-2d7a-4e61-9a0c-3f1e8c9d7b21.user.orvane.local"},
          {"aud", {"orvane"}},
          {"roles", roles},
          {"exp", now + 3600},
          {"iat", now}};
}

}  // namespace orvane::test
