#include "Gatehouse/handlers/registration.h"

#include "Gatehouse/client_cert.h"
#include "Gatehouse/handlers/ends.h"

namespace orvane::gatehouse {

namespace {

// A header's first value as the checks take it; `value` must outlive the view.
std::optional<std::string_view> view(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

http::Response revoked_refusal(std::string_view reason) { return refusal(AuthError{403, std::string(reason)}); }

bool is_revoked(const End& end) { return end.revoked.value_or(false); }

}  // namespace

http::Task<std::expected<std::string, http::Response>> registration_caller(const AppState& state,
                                                                           const http::Request& request,
                                                                           std::string_view operation_role) {
  const auto certificate = request.header(CLIENT_CERTIFICATE_HEADER);
  const CertificateRows read = co_await read_certificate_rows(view(certificate), *state.cert_auth_pool);
  auto identity = validate_session_or_certificate(session_request(request), state.session_key, operation_role,
                                                  /*allow_embedded=*/true, client_cert_check(view(certificate), read));
  if (!identity) co_return std::unexpected(refusal(identity.error()));
  if (is_certificate_identity(*identity)) {
    const auto code = request.header(PROTECTION_CODE_HEADER);
    if (auto checked = check_protection_code(state.protection_codes.get(), view(code)); !checked) {
      co_return std::unexpected(refusal(checked.error()));
    }
  }
  co_return std::move(*identity);
}

http::Task<std::expected<std::string, http::Response>> own_certificate_caller(const AppState& state,
                                                                              const http::Request& request,
                                                                              std::string_view id,
                                                                              std::string_view mismatch_reason) {
  const auto certificate = request.header(CLIENT_CERTIFICATE_HEADER);
  auto identity = co_await co_validate_client_cert(view(certificate), /*allow_embedded=*/false, *state.cert_auth_pool);
  if (!identity) co_return std::unexpected(refusal(identity.error()));
  if (*identity != std::string(CERTIFICATE_IDENTITY_PREFIX) + std::string(id)) {
    co_return std::unexpected(refusal(AuthError{403, std::string(mismatch_reason)}));
  }
  co_return std::move(*identity);
}

http::Task<http::Response> create_end(const AppState& state, const http::Request& request, const http::RouteParams&) {
  auto body = read_json_body<End>(request);
  if (!body) co_return std::move(body.error());
  auto caller = co_await registration_caller(state, request, END_OPERATION);
  if (!caller) co_return std::move(caller.error());
  const Reply reply(request, *caller, *state.access_log);

  // An end that registers with its own certificate must not be revoked.
  if (caller->starts_with(CERTIFICATE_IDENTITY_PREFIX)) {
    const std::string_view own_id = std::string_view(*caller).substr(CERTIFICATE_IDENTITY_PREFIX.size());
    auto own = co_await state.gatehouse->get_end_by_uuid(own_id);
    if (!own) co_return co_await reply.server_error(own.error().message, *caller);
    if (*own && is_revoked(**own)) co_return revoked_refusal(END_REVOKED);
  }
  auto invalid = first_failure({check_length("end_name", body->end_name, END_NAME_MIN, END_NAME_MAX),
                                check_validity_order(body->valid_from, body->valid_to)});
  if (invalid) co_return co_await reply.input_error(*invalid);

  auto created = co_await state.gatehouse->create_end(std::move(*body));
  if (!created) co_return co_await reply.server_error(created.error().message, *caller);
  co_return co_await reply.logged(201, to_ordered_json(*created));
}

http::Task<http::Response> get_end_by_id_registration(const AppState& state, const http::Request& request,
                                                      const http::RouteParams& params) {
  const std::string& id = params.at("id");
  auto caller = co_await own_certificate_caller(state, request, id, END_CERTIFICATE_MISMATCH);
  if (!caller) co_return std::move(caller.error());
  const Reply reply(request, *caller, *state.access_log);

  auto end = co_await state.gatehouse->get_end_by_uuid(id);
  if (!end) co_return co_await reply.server_error(end.error().message, *caller);
  if (!*end) co_return co_await reply.not_found();
  if (is_revoked(**end)) co_return revoked_refusal(END_REVOKED);
  nlohmann::json body = to_json(**end);
  body["ca_certificates"] = state.gatehouse->ca_bundle;
  co_return Reply::unlogged(200, body);
}

http::Task<http::Response> update_end(const AppState& state, const http::Request& request,
                                      const http::RouteParams& params) {
  const std::string& id = params.at("id");
  auto caller = co_await own_certificate_caller(state, request, id, END_CERTIFICATE_MISMATCH);
  if (!caller) co_return std::move(caller.error());
  const Reply reply(request, *caller, *state.access_log);

  auto end = co_await state.gatehouse->get_end_by_uuid(id);
  if (!end) co_return co_await reply.server_error(end.error().message);
  if (!*end) co_return co_await reply.not_found();
  if (is_revoked(**end)) co_return revoked_refusal(END_REVOKED);
  auto renewed = co_await state.gatehouse->renew_end_certificate(id);
  if (!renewed) co_return co_await reply.server_error(renewed.error().message);
  co_return co_await reply.logged(200, to_ordered_json(*renewed));
}

void add_end_registration_routes(RouteTable& routes) {
  routes.node("POST", "/registration/end", Access::session_or_certificate, create_end);
  routes.node("GET", "/registration/end/{id}", Access::certificate, get_end_by_id_registration);
  routes.node("PUT", "/registration/end/{id}", Access::certificate, update_end);
}

}  // namespace orvane::gatehouse
