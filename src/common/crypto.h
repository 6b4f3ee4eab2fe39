// Cryptographic helpers over OpenSSL 3: encodings, digests, randomness,
// constant-time comparison, PEM forms and owning handles for OpenSSL objects.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::crypto {

// Owning handles; each frees its object with the matching OpenSSL call.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The text of OpenSSL's error queue (oldest first, "; "-joined), emptying the
// queue; `fallback` when the queue holds nothing.
std::string last_error(std::string_view fallback = "unknown OpenSSL error");

// SHA-256 and SHA-384 of `bytes`: the 32 and 48 digest bytes.
std::string sha256(std::string_view bytes);
std::string sha384(std::string_view bytes);
// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
// HMAC-SHA256 (RFC 2104) of `message` under `key`, as 64 lower-case hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);
// Lower-case hex digits of `bytes`.
std::string to_hex(std::string_view bytes);

// `count` bytes from the operating system's CSPRNG (through OpenSSL).
// Fails only when the generator cannot be seeded.
Result<std::string> random_bytes(std::size_t count);
// `count` random bytes as 2*count lower-case hex digits.
Result<std::string> random_hex(std::size_t count);
// `length` characters each drawn uniformly (no modulo bias) from `alphabet`,
// which must hold 1 to 256 characters.
Result<std::string> random_from_alphabet(std::string_view alphabet, std::size_t length);

// Equality of two texts in time that depends only on their lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

// A text whose "\n" line ends (bare or after "\r") all become "\r\n".
std::string to_crlf(std::string_view text);

// PEM texts of keys and certificates as OpenSSL writes them: 64-character
// base64 lines, each line ending with "\n".
Result<std::string> private_key_pkcs8_pem(EVP_PKEY* key);  // label PRIVATE KEY
Result<std::string> certificate_pem(X509* cert);            // label CERTIFICATE

// The first certificate in `pem` / the first private key in `pem`.
Result<X509Ptr> read_certificate_pem(std::string_view pem);
Result<PkeyPtr> read_private_key_pem(std::string_view pem);

// The common names of the certificate's subject, in their order: the text of
// each one that is a UTF8String, PrintableString, NumericString or IA5String
// holding UTF-8, nullopt for any other.
std::vector<std::optional<std::string>> subject_common_names(X509* cert);

// A new EC key on the curve P-256.
Result<PkeyPtr> generate_p256_key();

}  // namespace orvane::crypto
