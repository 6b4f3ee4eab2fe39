#include "Gatehouse/handlers/protection_code_routes.h"

namespace orvane::gatehouse {

namespace {

constexpr std::string_view MANAGER_UNAVAILABLE = "Protection code manager unavailable";

// `code` and the generation time read after it, as RFC 3339 text.
http::Response code_answer(std::string code, const ProtectionCodeManager& manager) {
  nlohmann::json body = nlohmann::json::object();
  body["code"] = std::move(code);
  body["generated_at"] = format_rfc3339(manager.generated_at());
  return Reply::unlogged(200, body);
}

}  // namespace

http::Response get_protection_code(const AppState& state, const http::Request& request, const http::RouteParams&) {
  auto session = authorize(request, state, {CONSOLE_ACCESS});
  if (!session) return session.error();
  if (!state.protection_codes) return Reply::unlogged(500, error_body(MANAGER_UNAVAILABLE));
  return code_answer(state.protection_codes->current_code(), *state.protection_codes);
}

http::Response regenerate_protection_code(const AppState& state, const http::Request& request,
                                          const http::RouteParams&) {
  auto session = authorize(request, state, {CONSOLE_ACCESS});
  if (!session) return session.error();
  if (!state.protection_codes) return Reply::unlogged(500, error_body(MANAGER_UNAVAILABLE));
  return code_answer(state.protection_codes->regenerate(), *state.protection_codes);
}

}  // namespace orvane::gatehouse
