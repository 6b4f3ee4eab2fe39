/*
 * Handles node self-registration and the routes a node calls for its own record. Every path that
 * meets a revoked end refuses with 403 through revoked_refusal before any write. Lookups go
 * through Gatehouse::get_end_by_uuid: a lookup error becomes the 500 path, and an empty result
 * becomes 404 where a record is required. Creation and certificate renewal answer logged; the
 * record read answers unlogged.
 */
#include "Gatehouse/handlers/registration.h"

#include "Gatehouse/client_cert.h"
#include "Gatehouse/handlers/ends.h"

namespace orvane::gatehouse {

namespace {

// Goes through refusal with status 403, so no access line is written for it.
http::Response revoked_refusal(std::string_view reason) { return refusal(AuthError{403, std::string(reason)}); }

// A record with no revoked value counts as active.
bool is_revoked(const End& end) { return end.revoked.value_or(false); }

}  // namespace

http::Task<http::Response> create_end(Call& call, End body) {
  const AppState& state = call.state;
  const Reply& reply = call.reply();
  const std::string& caller = reply.caller();

  // An end that registers with its own certificate must not be revoked.
  if (caller.starts_with(CERTIFICATE_IDENTITY_PREFIX)) {
    // The text after the certificate prefix is taken as the caller's own end uuid; when no end has
    // that uuid, registration proceeds.
    const std::string_view own_id = std::string_view(caller).substr(CERTIFICATE_IDENTITY_PREFIX.size());
    auto own = co_await state.gatehouse->get_end_by_uuid(own_id);
    if (!own) co_return co_await reply.server_error(own.error().message, caller);
    if (*own && is_revoked(**own)) co_return revoked_refusal(END_REVOKED);
  }
  // These checks come after the revocation check, so a revoked certificate caller gets 403 even
  // with an invalid body.
  auto invalid = first_failure({check_length("end_name", body.end_name, END_NAME_MIN, END_NAME_MAX),
                                check_validity_order(body.valid_from, body.valid_to)});
  if (invalid) co_return co_await reply.input_error(*invalid);

  auto created = co_await state.gatehouse->create_end(std::move(body));
  if (!created) co_return co_await reply.server_error(created.error().message, caller);
  co_return co_await reply.logged(201, to_ordered_json(*created));
}

http::Task<http::Response> get_end_by_id_registration(Call& call) {
  const AppState& state = call.state;
  const std::string& id = call.id();
  const Reply& reply = call.reply();
  const std::string& caller = reply.caller();

  auto end = co_await state.gatehouse->get_end_by_uuid(id);
  if (!end) co_return co_await reply.server_error(end.error().message, caller);
  if (!*end) co_return co_await reply.not_found();
  if (is_revoked(**end)) co_return revoked_refusal(END_REVOKED);
  nlohmann::json body = to_json(**end);
  // The gatehouse CA bundle is added to the end's fields under ca_certificates.
  body["ca_certificates"] = state.gatehouse->ca_bundle;
  co_return Reply::unlogged(200, body);
}

http::Task<http::Response> update_end(Call& call) {
  const AppState& state = call.state;
  const std::string& id = call.id();
  const Reply& reply = call.reply();

  auto end = co_await state.gatehouse->get_end_by_uuid(id);
  // These server errors omit the caller, so their ERROR records carry an empty user.
  if (!end) co_return co_await reply.server_error(end.error().message);
  if (!*end) co_return co_await reply.not_found();
  if (is_revoked(**end)) co_return revoked_refusal(END_REVOKED);
  // Renewal runs only after the end is known to exist and is not revoked.
  auto renewed = co_await state.gatehouse->renew_end_certificate(id);
  if (!renewed) co_return co_await reply.server_error(renewed.error().message);
  co_return co_await reply.logged(200, to_ordered_json(*renewed));
}

}  // namespace orvane::gatehouse
