// Console session tokens (RS256 JSON Web Tokens) and role checks.
//
// Independent of the HTTP layer: callers pass the request's Cookie header
// values and its Authorization header value, and turn an AuthError into the
// answer {"error_reason": <text>} with its status.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "common/record_fields.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace orvane::gatehouse {

inline constexpr std::string_view SESSION_COOKIE = "orvane_session";

// Seconds after `exp` during which a token is still accepted.
inline constexpr std::int64_t EXPIRY_LEEWAY_SECONDS = 60;

// Role names that routes require.
inline constexpr std::string_view CONSOLE_ACCESS = "console-access";
inline constexpr std::string_view USER_OPERATION = "user-operation";
inline constexpr std::string_view END_OPERATION = "end-operation";
inline constexpr std::string_view EDGE_OPERATION = "edge-operation";
inline constexpr std::string_view CHANNEL_OPERATION = "channel-operation";

struct JwtClaims {
  std::string sub;
  std::vector<std::string> aud;
  std::vector<std::string> roles;
  std::uint64_t exp = 0;
  std::uint64_t iat = 0;
};
constexpr auto describe_record(std::type_identity<JwtClaims>) {
  using R = JwtClaims;
  return description("JwtClaims", std::make_tuple(field("sub", &R::sub), field("aud", &R::aud),
                                                  field("roles", &R::roles), field("exp", &R::exp),
                                                  field("iat", &R::iat)));
}

// A refusal: the status and the text of {"error_reason": ...}.
struct AuthError {
  int status = 401;
  std::string error_reason;
  nlohmann::json body() const { return nlohmann::json{{"error_reason", error_reason}}; }
};

template <class T>
using AuthResult = std::expected<T, AuthError>;

// The parts of a request that carry a session token.
struct SessionRequest {
  std::vector<std::string_view> cookie_headers;   // every Cookie header value, in order
  std::optional<std::string_view> authorization;  // the Authorization header value
};

// Whether a header value holds only tabs and visible ASCII (0x20-0x7E), the
// values the credential headers take.
bool is_header_text(std::string_view value);

// The RSA public key that session tokens are verified with; shared read-only.
using VerificationKey = std::shared_ptr<EVP_PKEY>;

// Builds the key from PEM text holding a certificate or a public key. Fails
// with "Failed to parse RSA public key for JWT: <reason>" when the text holds
// neither, or a key that is not RSA.
Result<VerificationKey> load_verification_key(std::string_view pem_text);

// The token: the first `orvane_session` cookie (percent-decoded where it
// can be, else as it is), else the
// rest of an Authorization value that begins with "Bearer ". nullopt: none.
std::optional<std::string> find_session_token(const SessionRequest& request);

// Checks a token: compact form, header alg RS256 only and no "crit" member,
// signature, claims, expiry (exp >= now - 60). Failure: "Invalid session token: <description>".
Result<JwtClaims> verify_session_token(std::string_view token, EVP_PKEY* key, std::int64_t now_seconds);

// How many verified tokens validate_session_token remembers.
inline constexpr std::size_t VERIFIED_TOKEN_CACHE_SIZE = 1024;

// find_session_token + verify_session_token; every error is 401. A token that
// verified under `key` before is taken from a bounded, shared memory of
// verified tokens (keyed by its exact bytes); its expiry is checked every time.
AuthResult<JwtClaims> validate_session_token(const SessionRequest& request, const VerificationKey& key);
AuthResult<JwtClaims> validate_session_token(const SessionRequest& request, const VerificationKey& key,
                                             std::int64_t now_seconds);

// Success when `roles` holds `role` exactly; else 403
// "Insufficient permissions: '<role>' role required".
AuthResult<void> check_role(const JwtClaims& claims, std::string_view role);

// The client-certificate check of the edge routes: given allow_embedded,
// gives the caller identity or a finished refusal. The server's check of a
// request is client_cert_check() of client_cert.h.
using ClientCertCheck = std::function<AuthResult<std::string>(bool allow_embedded)>;

// The answer of a request without a certificate: 401 "No valid session token
// or client certificate"; also taken when no check is given.
AuthResult<std::string> no_client_certificate(bool allow_embedded);

// The caller of a node registration route: a valid session must carry
// CONSOLE_ACCESS and `operation_role` (else 403 "Insufficient role
// permissions") and gives its `sub`; without a valid session the certificate
// check decides.
AuthResult<std::string> validate_session_or_certificate(const SessionRequest& request, const VerificationKey& key,
                                                        std::string_view operation_role, bool allow_embedded,
                                                        const ClientCertCheck& cert_check, std::int64_t now_seconds);
AuthResult<std::string> validate_session_or_certificate(const SessionRequest& request, const VerificationKey& key,
                                                        std::string_view operation_role, bool allow_embedded,
                                                        const ClientCertCheck& cert_check);

// validate_session_or_certificate with EDGE_OPERATION.
AuthResult<std::string> validate_edge_auth(const SessionRequest& request, const VerificationKey& key,
                                           bool allow_embedded, const ClientCertCheck& cert_check);
AuthResult<std::string> validate_edge_auth(const SessionRequest& request, const VerificationKey& key,
                                           bool allow_embedded, const ClientCertCheck& cert_check,
                                           std::int64_t now_seconds);

}  // namespace orvane::gatehouse
