/*
 * Finds a session token in the Cookie or Authorization headers, verifies it as an RS256 JSON Web
 * Token with OpenSSL, and applies role checks and the client-certificate fallback.
 * validate_session_token first looks in a process-wide memory of verified tokens, keyed by their
 * exact bytes and tied to the key object, and runs verify_session_token only on a miss; expiry is
 * checked on both paths. verify_session_token checks the form, the header, the signature and then
 * the claims, so claims are parsed only from a payload whose signature verified. The OpenSSL error
 * queue is cleared after each use so an old error cannot show up in a later message.
 */
#include "Gatehouse/session.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "common/base64.h"
#include "common/http_types.h"
#include "common/strict_json.h"
#include "common/text.h"

namespace orvane::gatehouse {
namespace {

// Only `alg` is taken from the header record; other header members are looked at only through the
// parsed node.
struct JwtHeader {
  std::string alg;
};
constexpr auto describe_record(std::type_identity<JwtHeader>) {
  return description("Header", std::make_tuple(field("alg", &JwtHeader::alg)));
}

constexpr std::string_view KEY_ERROR = "Failed to parse RSA public key for JWT: ";
constexpr std::string_view INVALID_TOKEN = "Invalid session token: ";

// Takes the earliest queued error and then empties the queue; the fallback text is used when
// nothing was queued.
std::string openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Walks the semicolon-separated pairs, skipping those without '='; the first pair named
// orvane_session wins, so "a=1; orvane_session=abc%20d" gives "abc d".
std::optional<std::string> session_cookie(std::string_view header) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    const std::string_view pair = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != SESSION_COOKIE) continue;
    // The cookie is the token whatever it holds: a value that is not valid
    // percent-encoding is taken as it is (and will not verify).
    const std::string_view value = trim(pair.substr(eq + 1));
    if (auto decoded = http::percent_decode_strict(value)) return decoded;
    return std::string(value);
  }
  return std::nullopt;
}

// Any setup failure gives false, and only a result of exactly 1 counts as verified.
bool verify_rs256(EVP_PKEY* key, std::string_view signed_part, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    ERR_clear_error();
    return false;
  }
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size());
  ERR_clear_error();
  return ok == 1;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<JwtClaims> invalid(std::string description) {
  return fail(std::string(INVALID_TOKEN) + description);
}

// With now 1000 and a 60-second leeway, exp 939 has expired and exp 940 is accepted; an exp above
// the int64 maximum never counts as expired.
bool has_expired(std::uint64_t exp, std::int64_t now_seconds) {
  return exp <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
         static_cast<std::int64_t>(exp) < now_seconds - EXPIRY_LEEWAY_SECONDS;
}

Result<JwtClaims> expired() { return invalid("the token has expired"); }

// Tokens that verified, by their exact bytes and the key they verified under,
// with the claims they gave: a token presented again skips the signature and
// claims checks, which its bytes decide alike every time; its expiry is
// checked on every use. Only verified tokens enter; at capacity the oldest
// entry leaves. Shared by all workers.
class VerifiedTokens {
 public:
  // order_ starts as VERIFIED_TOKEN_CACHE_SIZE empty slots; a null slot has no entry to evict yet.
  VerifiedTokens() : order_(VERIFIED_TOKEN_CACHE_SIZE, nullptr) {}

  std::optional<JwtClaims> find(std::string_view token, const VerificationKey& key) {
    std::lock_guard lock(mutex_);
    auto entry = entries_.find(token);
    // An entry stored under another key, or under one that no longer exists, is a miss, so the
    // token is verified again.
    if (entry == entries_.end() || !same_key(entry->second.key, key)) return std::nullopt;
    return entry->second.claims;
  }

  void add(const std::string& token, const VerificationKey& key, const JwtClaims& claims) {
    std::lock_guard lock(mutex_);
    // A token already held gets its entry replaced in place and keeps its slot in the ring, so its
    // age stays that of its first entry.
    if (auto entry = entries_.find(std::string_view(token)); entry != entries_.end()) {
      entry->second = Entry{key, claims};
      return;
    }
    // The slot about to be reused names the oldest entry: with 1024 slots, the 1025th distinct
    // token evicts the first.
    if (const std::string* oldest = order_[next_]) entries_.erase(entries_.find(std::string_view(*oldest)));
    auto [entry, added] = entries_.emplace(token, Entry{key, claims});
    order_[next_] = &entry->first;  // element addresses survive rehashing
    next_ = (next_ + 1) % order_.size();
  }

 private:
  struct Entry {
    std::weak_ptr<EVP_PKEY> key;
    JwtClaims claims;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  // The very key object (not one at a reused address): alive, same owner.
  static bool same_key(const std::weak_ptr<EVP_PKEY>& stored, const VerificationKey& key) {
    // Neither pointer orders before the other only when both share one owner, which tells a new
    // key at the same address apart from the stored one.
    return !stored.expired() && !stored.owner_before(key) && !key.owner_before(stored);
  }

  // Guards entries_, order_ and next_ together, since add changes all three.
  std::mutex mutex_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  std::vector<const std::string*> order_;  // keys of entries_ by age, a ring
  std::size_t next_ = 0;                   // the oldest slot, filled next
};

VerifiedTokens& verified_tokens() {
  static auto* tokens = new VerifiedTokens;  // never destroyed: workers may outlive static destruction
  return *tokens;
}

}  // namespace

// Tries a certificate first and then a bare public key; the second read needs a fresh BIO because
// the first read used up the first one.
Result<VerificationKey> load_verification_key(std::string_view pem_text) {
  ERR_clear_error();
  auto read = [&]() -> EVP_PKEY* {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size())),
                                                  BIO_free);
    if (!bio) return nullptr;
    if (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      EVP_PKEY* key = X509_get_pubkey(cert);
      X509_free(cert);
      return key;
    }
    // Clears the certificate attempt's error so a failure reports the public-key attempt's error.
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> again(
        BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size())), BIO_free);
    return again ? PEM_read_bio_PUBKEY(again.get(), nullptr, nullptr, nullptr) : nullptr;
  };
  EVP_PKEY* key = read();
  if (key == nullptr) {
    return fail(std::string(KEY_ERROR) + openssl_error("no certificate or public key in PEM text"));
  }
  // Ownership is taken before the RSA check so that the key is freed when that check fails.
  VerificationKey owned(key, EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return fail(std::string(KEY_ERROR) + "the key is not an RSA key");
  }
  return owned;
}

// "Bearer abc\n" is rejected for its newline; DEL (0x7F) and bytes above it are rejected as well.
bool is_header_text(std::string_view value) {
  for (const char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Every Cookie header value is searched, in order, before Authorization; the "Bearer " prefix is
// matched case-sensitively, so "bearer x" gives no token.
std::optional<std::string> find_session_token(const SessionRequest& request) {
  for (auto header : request.cookie_headers) {
    if (auto token = session_cookie(header)) return token;
  }
  if (!request.authorization) return std::nullopt;
  const std::string_view value = *request.authorization;
  if (!is_header_text(value)) return std::nullopt;
  constexpr std::string_view SCHEME = "Bearer ";
  if (!value.starts_with(SCHEME)) return std::nullopt;
  return std::string(value.substr(SCHEME.size()));
}

Result<JwtClaims> verify_session_token(std::string_view token, EVP_PKEY* key, std::int64_t now_seconds) {
  // Exactly two dots are needed: both "a.b" and "a.b.c.d" fail.
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return invalid("the token is not three base64url parts joined by dots");
  }
  const auto header_text = base64url_decode(token.substr(0, first));
  const auto payload_text = base64url_decode(token.substr(first + 1, second - first - 1));
  const auto signature = base64url_decode(token.substr(second + 1));
  if (!header_text || !payload_text || !signature) return invalid("a token part is not base64url");

  // The header is parsed as a node so its members can be searched for "crit", and read as a record
  // for `alg`.
  auto header_node = strict_json::parse(*header_text);
  if (!header_node) return invalid("header: " + header_node.error().text());
  auto header = strict_json::read_record<JwtHeader>(*header_text, *header_node, {.allow_array = false});
  if (!header) return invalid("header: " + header.error().text());
  if (header->alg != "RS256") return invalid("algorithm \"" + header->alg + "\" is not accepted");
  // No header extension is understood here, so none may be marked critical.
  for (const auto& member : header_node->members) {
    if (member.first == "crit") return invalid("the header marks extensions critical (\"crit\"), which are not understood");
  }

  // The signed part is everything before the second dot, the header and payload as sent; a null
  // key fails like a bad signature.
  if (key == nullptr || !verify_rs256(key, token.substr(0, second), *signature)) {
    return invalid("signature does not verify");
  }
  auto claims = strict_json::read_record<JwtClaims>(*payload_text, {.allow_array = false});
  if (!claims) return invalid("claims: " + claims.error().text());
  if (has_expired(claims->exp, now_seconds)) return expired();
  return std::move(*claims);
}

AuthResult<JwtClaims> validate_session_token(const SessionRequest& request, const VerificationKey& key,
                                             std::int64_t now_seconds) {
  auto token = find_session_token(request);
  if (!token) return std::unexpected(AuthError{401, "No session token provided"});
  // A hit skips the signature and claims checks but still checks expiry against the caller's time;
  // only tokens that verified are added, so a failing token is verified again on each use.
  auto claims = [&]() -> Result<JwtClaims> {
    if (auto known = verified_tokens().find(*token, key)) {
      if (has_expired(known->exp, now_seconds)) return expired();
      return std::move(*known);
    }
    auto checked = verify_session_token(*token, key.get(), now_seconds);
    if (checked) verified_tokens().add(*token, key, *checked);
    return checked;
  }();
  if (!claims) return std::unexpected(AuthError{401, claims.error().message});
  return std::move(*claims);
}

AuthResult<JwtClaims> validate_session_token(const SessionRequest& request, const VerificationKey& key) {
  return validate_session_token(request, key, unix_now());
}

// Roles match only byte for byte, so "Console-Access" does not satisfy CONSOLE_ACCESS.
AuthResult<void> check_role(const JwtClaims& claims, std::string_view role) {
  for (const auto& r : claims.roles) {
    if (r == role) return {};
  }
  return std::unexpected(
      AuthError{403, "Insufficient permissions: '" + std::string(role) + "' role required"});
}

// Gives the same 401 whatever allow_embedded is.
AuthResult<std::string> no_client_certificate(bool) {
  return std::unexpected(AuthError{401, "No valid session token or client certificate"});
}

AuthResult<std::string> validate_session_or_certificate(const SessionRequest& request, const VerificationKey& key,
                                                        std::string_view operation_role, bool allow_embedded,
                                                        const ClientCertCheck& cert_check, std::int64_t now_seconds) {
  auto claims = validate_session_token(request, key, now_seconds);
  // Any session failure (no token, bad token or expired) passes the decision to the certificate
  // check; a valid session without the roles gets 403 and the certificate is never tried.
  if (!claims) return cert_check ? cert_check(allow_embedded) : no_client_certificate(allow_embedded);
  // Both roles are needed: CONSOLE_ACCESS alone, or operation_role alone, gives 403.
  if (!check_role(*claims, CONSOLE_ACCESS) || !check_role(*claims, operation_role)) {
    return std::unexpected(AuthError{403, "Insufficient role permissions"});
  }
  // The session's `sub` is the caller identity, as the certificate check's result is on the other
  // path.
  return claims->sub;
}

AuthResult<std::string> validate_session_or_certificate(const SessionRequest& request, const VerificationKey& key,
                                                        std::string_view operation_role, bool allow_embedded,
                                                        const ClientCertCheck& cert_check) {
  return validate_session_or_certificate(request, key, operation_role, allow_embedded, cert_check, unix_now());
}

AuthResult<std::string> validate_edge_auth(const SessionRequest& request, const VerificationKey& key,
                                           bool allow_embedded, const ClientCertCheck& cert_check,
                                           std::int64_t now_seconds) {
  return validate_session_or_certificate(request, key, EDGE_OPERATION, allow_embedded, cert_check, now_seconds);
}

AuthResult<std::string> validate_edge_auth(const SessionRequest& request, const VerificationKey& key,
                                           bool allow_embedded, const ClientCertCheck& cert_check) {
  return validate_edge_auth(request, key, allow_embedded, cert_check, unix_now());
}

}  // namespace orvane::gatehouse
