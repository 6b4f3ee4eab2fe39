// Console login: OAuth 2.0 authorization-code grant with PKCE (S256) against the
// authentication server on the loopback interface. GET /oauth2/login sends the
// browser to the authorize endpoint; GET /oauth2/callback exchanges the code at
// the token endpoint and hands the tokens to the browser in a cookie.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "common/http_client.h"
#include "common/http_types.h"

namespace orvane::gatehouse {

inline constexpr const char* OAUTH_CLIENT_SECRET_VARIABLE = "ORVANE_OAUTH_CLIENT_SECRET";
inline constexpr const char* TOKEN_COOKIE_NAME = "orvane_gatehouse_tokens";

struct OAuthSettings {
  std::string client_id = "orvane";
  // Shared with the authentication server; sent only as the client
  // authentication of the token request, never written to any output.
  std::optional<std::string> client_secret;
  // Scheme, host and port of the authentication server; the endpoint paths
  // are fixed. Tests point it at a stand-in.
  std::string auth_server_base = "http://127.0.0.1:8083";
  std::string redirect_uri = "http://127.0.0.1:8000/api/oauth2/callback";
  std::string scope = "openid email profile";
  // Limit of the whole token request.
  std::chrono::milliseconds token_timeout{10000};

  std::string authorize_endpoint() const { return auth_server_base + "/auth/v1/oidc/authorize"; }
  std::string token_endpoint() const { return auth_server_base + "/auth/v1/oidc/token"; }

  // Fixed values plus the client secret from ORVANE_OAUTH_CLIENT_SECRET (an
  // empty value counts as not configured). Read once at start-up, after the
  // ".env" file has been loaded.
  static OAuthSettings from_environment();
};

// Logins that have begun and not yet come back: state value -> code verifier.
// Safe for concurrent use. Entries expire after `lifetime`; when `capacity`
// entries are held, adding one evicts the oldest.
class PendingLogins {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::minutes DEFAULT_LIFETIME{10};
  static constexpr std::size_t DEFAULT_CAPACITY = 10000;

  explicit PendingLogins(std::chrono::steady_clock::duration lifetime = DEFAULT_LIFETIME,
                         std::size_t capacity = DEFAULT_CAPACITY, Clock clock = std::chrono::steady_clock::now);

  void add(const std::string& state, const std::string& verifier);
  // Removes the entry and gives its verifier; lookup and removal are one step,
  // so a state value is taken at most once. Nothing when absent or expired.
  std::optional<std::string> take(const std::string& state);
  bool contains(const std::string& state);
  std::size_t size();

 private:
  struct Entry {
    std::string verifier;
    std::chrono::steady_clock::time_point created;
    std::uint64_t order;
  };
  void drop_expired(std::chrono::steady_clock::time_point now);  // lock held
  void erase(std::unordered_map<std::string, Entry>::iterator it);  // lock held

  std::chrono::steady_clock::duration lifetime_;
  std::size_t capacity_;
  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::map<std::uint64_t, std::string> by_age_;  // insertion order -> state
  std::uint64_t next_order_ = 0;
};

// What a handler answers, independent of the HTTP server layer.
struct HandlerAnswer {
  unsigned status = 200;
  http::HeaderList headers;
  std::string body;
};

// Carries the token request; waiting for it holds no worker thread.
using TokenSender = std::function<http::Task<Result<http::ClientResponse>>(http::ClientRequest)>;

class OAuthLogin {
 public:
  // `send` carries the token request; by default the shared HTTP client.
  explicit OAuthLogin(OAuthSettings settings, TokenSender send = http::send_async);

  // GET /oauth2/login: 302 to the authorize endpoint, empty body.
  HandlerAnswer login();

  // GET /oauth2/callback with the query's parameters ("code" and "state" are read).
  http::Task<HandlerAnswer> callback(std::map<std::string, std::string> query);

  PendingLogins& pending() { return pending_; }
  const OAuthSettings& settings() const { return settings_; }

 private:
  OAuthSettings settings_;
  TokenSender send_;
  PendingLogins pending_;
};

// Route handlers for GET /oauth2/login and GET /oauth2/callback of the route
// table. `oauth` must outlive the server; one object serves every worker.
http::Handler oauth2_login(OAuthLogin& oauth);
http::Handler oauth2_callback(OAuthLogin& oauth);

}  // namespace orvane::gatehouse
