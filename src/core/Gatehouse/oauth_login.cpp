/*
 * Runs the console login as an authorization-code exchange with PKCE. login() makes a random state
 * and code verifier, stores the pair in PendingLogins and redirects to the authorize endpoint with
 * the verifier's S256 challenge. callback() takes the verifier for the returned state exactly
 * once, posts the code and verifier with Basic client credentials through the injected
 * TokenSender, checks the token response and sets a cookie holding the access and refresh tokens.
 * PendingLogins keeps a hash map by state beside an ordered map by insertion number, so expiry and
 * eviction start from the oldest entry. Every public PendingLogins method takes the mutex and
 * drops expired entries first.
 */
#include "Gatehouse/oauth_login.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "common/console.h"
#include "common/base64.h"
#include "common/web_encoding.h"

namespace orvane::gatehouse {

namespace {

constexpr std::string_view MISSING_CODE = "Missing code";
constexpr std::string_view BAD_STATE = "Invalid or expired state";
constexpr std::string_view LOGIN_OK = "Login OK";
constexpr std::string_view ERROR_PREFIX = "OAuth2 error: ";
constexpr std::string_view COOKIE_ATTRIBUTES = "; HttpOnly; Path=/; SameSite=Strict";

HandlerAnswer text(unsigned status, std::string_view body) { return {status, {}, std::string(body)}; }

// Every token-exchange failure answers 500 with the prefix, e.g. "OAuth2 error: client secret not
// configured".
HandlerAnswer oauth_error(std::string_view description) {
  return text(500, std::string(ERROR_PREFIX) + std::string(description));
}

// `count` bytes from the CSPRNG in base64url form without padding.
Result<std::string> random_token(std::size_t count) {
  std::string bytes(count, '\0');
  // RAND_bytes returns 1 on success; any other result is a failure. The cast to int is fine for
  // the 16 and 32 bytes used here.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    return fail("random source failed");
  }
  return base64url_encode(bytes);
}

// Hashes the verifier's encoded text as it is sent later, not its raw random bytes, so the server
// can recompute the challenge from the code_verifier parameter.
std::string s256_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// A token goes into a header line as it is; control characters would break
// the header (or add one), so such a token is refused.
bool fits_in_header(std::string_view token) {
  for (unsigned char c : token) {
    // DEL (0x7F) is refused too; bytes of 0x80 and above pass.
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

struct Tokens {
  std::string access;
  std::string refresh;  // empty when the answer has none
};

std::string describe_error_body(const nlohmann::json& body) {
  // Called only when "error" is a string, so this get cannot throw; e.g. {"error":"invalid_grant"}
  // gives: server returned error "invalid_grant".
  std::string out = "server returned error \"" + body["error"].get<std::string>() + "\"";
  if (auto it = body.find("error_description"); it != body.end() && it->is_string()) {
    out += ": " + it->get<std::string>();
  }
  return out;
}

// The standard token response: a JSON object with "access_token" and
// "token_type" texts and an optional "refresh_token" text; an error status or
// an OAuth error body is a failure.
Result<Tokens> read_token_response(const http::ClientResponse& response) {
  nlohmann::json body = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  bool error_body = body.is_object() && body.contains("error") && body["error"].is_string();
  // A non-2xx status fails even with a usable body; e.g. 400 with an invalid_grant error reads
  // "token endpoint answered status 400, server returned error "invalid_grant"".
  if (response.status < 200 || response.status > 299) {
    std::string out = "token endpoint answered status " + std::to_string(response.status);
    if (error_body) out += ", " + describe_error_body(body);
    return fail(out);
  }
  // A 2xx answer that carries an OAuth error member is still a failure.
  if (error_body) return fail(describe_error_body(body));
  if (body.is_discarded() || !body.is_object()) return fail("token response is not a JSON object");
  auto access = body.find("access_token");
  if (access == body.end() || !access->is_string()) return fail("token response has no access_token");
  auto type = body.find("token_type");
  // token_type must be a string, but its value is neither checked nor kept.
  if (type == body.end() || !type->is_string()) return fail("token response has no token_type");
  Tokens tokens{access->get<std::string>(), {}};
  // A null refresh_token counts as absent, leaving `refresh` empty, which fits_in_header accepts.
  if (auto refresh = body.find("refresh_token"); refresh != body.end() && !refresh->is_null()) {
    if (!refresh->is_string()) return fail("token response has a refresh_token that is not a text");
    tokens.refresh = refresh->get<std::string>();
  }
  if (!fits_in_header(tokens.access) || !fits_in_header(tokens.refresh)) {
    return fail("token response holds control characters");
  }
  return tokens;
}

}  // namespace

OAuthSettings OAuthSettings::from_environment() {
  OAuthSettings settings;
  // An empty value leaves client_secret unset, so callback() later answers 500 "client secret not
  // configured".
  if (const char* secret = std::getenv(OAUTH_CLIENT_SECRET_VARIABLE); secret != nullptr && *secret != '\0') {
    settings.client_secret = secret;
  }
  return settings;
}

// --- PendingLogins ---------------------------------------------------------

PendingLogins::PendingLogins(std::chrono::steady_clock::duration lifetime, std::size_t capacity, Clock clock)
    : lifetime_(lifetime), capacity_(capacity == 0 ? 1 : capacity), clock_(std::move(clock)) {}

// Removes the state from both maps together, keeping them in step; `it` must come from entries_.
void PendingLogins::erase(std::unordered_map<std::string, Entry>::iterator it) {
  by_age_.erase(it->second.order);
  entries_.erase(it);
}

void PendingLogins::drop_expired(std::chrono::steady_clock::time_point now) {
  while (!by_age_.empty()) {
    auto it = entries_.find(by_age_.begin()->second);
    // Strict `<`: with a 10-minute lifetime, an entry created at t is dropped at t+10min exactly.
    // The loop stops at the first entry, in insertion order, that is still live.
    if (now - it->second.created < lifetime_) break;
    erase(it);
  }
}

void PendingLogins::add(const std::string& state, const std::string& verifier) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  drop_expired(now);
  // Re-adding a state drops the old entry, so the state gets the new verifier and a fresh place in
  // the age order.
  if (auto it = entries_.find(state); it != entries_.end()) erase(it);
  while (entries_.size() >= capacity_) erase(entries_.find(by_age_.begin()->second));
  std::uint64_t order = next_order_++;
  entries_.emplace(state, Entry{verifier, now, order});
  by_age_.emplace(order, state);
}

std::optional<std::string> PendingLogins::take(const std::string& state) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  drop_expired(now);
  auto it = entries_.find(state);
  if (it == entries_.end()) return std::nullopt;
  // Moved out before erase, which destroys the entry.
  std::string verifier = std::move(it->second.verifier);
  erase(it);
  return verifier;
}

bool PendingLogins::contains(const std::string& state) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  drop_expired(now);
  // Expired entries are dropped first, so contains() and size() report only live logins.
  return entries_.contains(state);
}

std::size_t PendingLogins::size() {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  drop_expired(now);
  return entries_.size();
}

// --- OAuthLogin ------------------------------------------------------------

OAuthLogin::OAuthLogin(OAuthSettings settings, TokenSender send)
    : settings_(std::move(settings)), send_(std::move(send)) {}

HandlerAnswer OAuthLogin::login() {
  auto state = random_token(16);
  auto verifier = random_token(32);
  // Neither token is stored unless both were made.
  if (!state || !verifier) return oauth_error("random source failed");
  pending_.add(*state, *verifier);
  std::string location = settings_.authorize_endpoint() + "?" +
                         form_encode({{"response_type", "code"},
                                      {"client_id", settings_.client_id},
                                      {"state", *state},
                                      {"code_challenge", s256_challenge(*verifier)},
                                      {"code_challenge_method", "S256"},
                                      {"redirect_uri", settings_.redirect_uri},
                                      {"scope", settings_.scope}});
  return {302, {{"Location", std::move(location)}}, {}};
}

// A missing code is checked before the state; a missing state and an unknown or expired one give
// the same 400 text.
http::Task<HandlerAnswer> OAuthLogin::callback(std::map<std::string, std::string> query) {
  auto code = query.find("code");
  if (code == query.end()) co_return text(400, MISSING_CODE);
  auto state = query.find("state");
  if (state == query.end()) co_return text(400, BAD_STATE);
  // The state is taken here, before the secret check and the exchange, so a failed exchange cannot
  // be retried with the same state.
  auto verifier = pending_.take(state->second);
  if (!verifier) co_return text(400, BAD_STATE);

  console_info("OAuth2 callback received code");

  if (!settings_.client_secret) co_return oauth_error("client secret not configured");
  http::ClientRequest request;
  request.method = "POST";
  request.url = settings_.token_endpoint();
  request.timeout = settings_.token_timeout;
  // Client id and secret are form-encoded, then joined with ":" and base64-encoded for the Basic
  // header.
  std::string credentials = form_encode(settings_.client_id) + ":" + form_encode(*settings_.client_secret);
  request.headers = {{"Authorization", "Basic " + base64_encode(credentials)},
                     {"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  request.body = form_encode({{"grant_type", "authorization_code"},
                              {"code", code->second},
                              {"redirect_uri", settings_.redirect_uri},
                              {"code_verifier", *verifier}});
  auto response = co_await send_(std::move(request));
  if (!response) co_return oauth_error("token request failed: " + response.error().message);
  auto tokens = read_token_response(*response);
  if (!tokens) co_return oauth_error(tokens.error().message);

  // The value is access, a comma, then refresh: e.g. "orvane_gatehouse_tokens=A,R; HttpOnly;
  // Path=/; SameSite=Strict". With no refresh token the value ends in a comma.
  std::string cookie = std::string(TOKEN_COOKIE_NAME) + "=" + tokens->access + "," + tokens->refresh +
                       std::string(COOKIE_ATTRIBUTES);
  co_return HandlerAnswer{200, {{"Set-Cookie", std::move(cookie)}}, std::string(LOGIN_OK)};
}

// --- route handlers --------------------------------------------------------

namespace {

// Status, headers and body as they are: these answers carry no content type.
http::Response to_response(HandlerAnswer answer) {
  http::Response response = http::Response::empty(answer.status);
  for (auto& [name, value] : answer.headers) response.headers.add(std::move(name), std::move(value));
  response.body = std::move(answer.body);
  return response;
}

}  // namespace

http::Handler oauth2_login(OAuthLogin& oauth) {
  return [&oauth](const http::Request&, const http::RouteParams&) { return to_response(oauth.login()); };
}

namespace {

// `query` is taken by value, so the coroutine owns its copy and no longer needs the request after
// it first suspends.
http::Task<http::Response> run_callback(OAuthLogin& oauth, std::map<std::string, std::string> query) {
  co_return to_response(co_await oauth.callback(std::move(query)));
}

}  // namespace

http::Handler oauth2_callback(OAuthLogin& oauth) {
  return [&oauth](const http::Request& request, const http::RouteParams&) {
    return run_callback(oauth, request.query);
  };
}

}  // namespace orvane::gatehouse
