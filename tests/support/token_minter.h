// Mints compact session tokens for tests: RS256 with the test key in
// tests/fixtures/session_signing_key.pem, or HS256 with a secret, or any
// header and payload text (for malformed and duplicate-claim cases).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::test {

// PEM texts of the test signing key and its self-signed certificate.
std::string session_signing_key_pem();
std::string session_signing_cert_pem();

// base64url(header) "." base64url(payload) "." base64url(RS256 signature).
std::string mint_rs256(std::string_view header_text, std::string_view payload_text);
std::string mint_rs256(const nlohmann::json& payload);  // header {"alg":"RS256","typ":"JWT"}
// Signed with HMAC-SHA256 under `secret`, header {"alg":"HS256","typ":"JWT"}.
std::string mint_hs256(const nlohmann::json& payload, std::string_view secret);

// Claims that pass every check at `now`: sub, aud ["orvane"], roles, exp now+3600, iat now.
nlohmann::json valid_claims(std::int64_t now, const std::vector<std::string>& roles = {"console-access"});

}  // namespace orvane::test
