/*
 * Implements the cryptographic helpers over OpenSSL: digests and HMAC as raw bytes or lower-case
 * hex, random bytes and strings from OpenSSL's generator, and conversions of keys and certificates
 * to and from PEM through memory BIOs. Calls that can fail return a Result whose message
 * last_error drains from OpenSSL's error queue, so each reported failure also empties the queue.
 */
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <climits>

#include "common/utf8.h"

namespace orvane::crypto {

namespace {

// Copies the bytes written so far into a memory BIO; an empty BIO gives an empty string.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

BioPtr memory_bio(std::string_view text) {
  // BIO_new_mem_buf takes an int length, and the BIO reads the caller's bytes in place, so the
  // text must outlive the BIO.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

std::string last_error(std::string_view fallback) {
  std::string text;
  // Each call pops the oldest entry, so the loop ends with the queue empty and the messages in the
  // order they were raised.
  while (unsigned long code = ERR_get_error()) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    if (!text.empty()) text += "; ";
    text += buf.data();
  }
  return text.empty() ? std::string(fallback) : text;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High nibble first: byte 0xA5 gives "a5".
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0F]);
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

std::string sha384(std::string_view bytes) {
  std::string digest(SHA384_DIGEST_LENGTH, '\0');
  SHA384(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // A key longer than the block size is hashed first, as RFC 2104 says; OpenSSL does that itself.
  // An empty key must still be a valid pointer: a null key means "no key" to OpenSSL.
  static const unsigned char EMPTY_KEY = 0;
  const void* key_bytes = key.empty() ? static_cast<const void*>(&EMPTY_KEY) : key.data();
  HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest.data(), &length);
  // length is 32 for SHA-256, giving 64 hex digits.
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

Result<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > static_cast<std::size_t>(INT_MAX)) return fail("random request too large");
  // A count of 0 skips the generator and gives an empty string.
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    return fail(last_error("random generator failure"));
  }
  return out;
}

Result<std::string> random_hex(std::size_t count) {
  auto bytes = random_bytes(count);
  if (!bytes) return std::unexpected(bytes.error());
  return to_hex(*bytes);
}

Result<std::string> random_from_alphabet(std::string_view alphabet, std::size_t length) {
  if (alphabet.empty() || alphabet.size() > 256) return fail("alphabet must hold 1 to 256 characters");
  // Bytes at or above the largest multiple of the alphabet size are redrawn,
  // so every character is equally likely.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    // Each round asks for the characters still needed plus 8 spares, so a few rejected bytes
    // rarely force another round; unused bytes of a round are dropped.
    auto bytes = random_bytes(length - out.size() + 8);
    if (!bytes) return std::unexpected(bytes.error());
    for (unsigned char b : *bytes) {
      // With 62 characters, 256 % 62 is 8, so limit is 248: bytes 248 to 255 are skipped, and each
      // character keeps exactly four of the 248 remaining byte values.
      if (b >= limit) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (out.size() == length) break;
    }
  }
  return out;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // Only the length comparison is not constant time, so lengths may show but contents do not.
  if (a.size() != b.size()) return false;
  // Two empty texts are equal without their data pointers being touched.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A line feed already preceded by a carriage return is copied as is, so text already in CRLF
    // form comes out unchanged, while "a\nb" becomes "a\r\nb".
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

Result<std::string> private_key_pkcs8_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher and password arguments write the key unencrypted.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(last_error("cannot write the private key"));
  }
  return bio_text(bio.get());
}

Result<std::string> certificate_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return fail(last_error("cannot write the certificate"));
  return bio_text(bio.get());
}

Result<X509Ptr> read_certificate_pem(std::string_view pem) {
  BioPtr bio = memory_bio(pem);
  // A null BIO skips parsing, and the failure then reports the queue text or the fallback.
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return fail(last_error("no certificate found"));
  return cert;
}

Result<PkeyPtr> read_private_key_pem(std::string_view pem) {
  BioPtr bio = memory_bio(pem);
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return fail(last_error("no private key found"));
  return key;
}

Result<PkeyPtr> generate_p256_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(last_error("cannot generate a P-256 key"));
  return key;
}

std::vector<std::optional<std::string>> subject_common_names(X509* cert) {
  std::vector<std::optional<std::string>> out;
  const X509_NAME* subject = X509_get_subject_name(cert);
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    // Entries other than commonName are skipped, so the result has exactly one slot per common
    // name.
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) continue;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    const int type = ASN1_STRING_type(value);
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(ASN1_STRING_length(value)));
    const bool readable = type == V_ASN1_UTF8STRING || type == V_ASN1_PRINTABLESTRING ||
                          type == V_ASN1_NUMERICSTRING || type == V_ASN1_IA5STRING;
    // Other string types, or bytes that are not valid UTF-8, still get a nullopt slot, so
    // positions line up with the certificate's common names.
    if (readable && is_valid_utf8(text)) {
      out.emplace_back(std::move(text));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

}  // namespace orvane::crypto
