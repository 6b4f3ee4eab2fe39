/*
 * Answers the console's protection-code requests. Both handlers refuse with 500 when the
 * application state holds no code manager. Otherwise they pass the manager's result to
 * code_answer, which builds the JSON body; every answer is unlogged.
 */
#include "Gatehouse/handlers/protection_code_routes.h"

namespace orvane::gatehouse {

namespace {

constexpr std::string_view MANAGER_UNAVAILABLE = "Protection code manager unavailable";

// `code` and the generation time read after it, as RFC 3339 text; 500 when
// no code could be made.
http::Response code_answer(Result<std::string> code, const ProtectionCodeManager& manager) {
  // A failed code yields 500 with its message, and generated_at is not read.
  if (!code) return Reply::unlogged(500, error_body(code.error().message));
  nlohmann::json body = nlohmann::json::object();
  body["code"] = std::move(*code);
  // Read after the code was obtained, so after regenerate it gives the time of the new code.
  body["generated_at"] = format_rfc3339(manager.generated_at());
  return Reply::unlogged(200, body);
}

}  // namespace

http::Task<http::Response> get_protection_code(Call& call) {
  const auto& codes = call.state.protection_codes;
  // A null manager in the shared state gives 500 without calling anything.
  if (!codes) co_return Reply::unlogged(500, error_body(MANAGER_UNAVAILABLE));
  co_return code_answer(codes->current_code(), *codes);
}

http::Task<http::Response> regenerate_protection_code(Call& call) {
  const auto& codes = call.state.protection_codes;
  if (!codes) co_return Reply::unlogged(500, error_body(MANAGER_UNAVAILABLE));
  co_return code_answer(codes->regenerate(), *codes);
}

}  // namespace orvane::gatehouse
