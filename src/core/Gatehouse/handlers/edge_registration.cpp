/*
 * Serves an edge's own register routes: registration, reading its record, address and port reports
 * and certificate renewal. Reading and changing go through own_edge first, which turns a database
 * failure, a missing row or a revoked row into the finished answer before anything else runs. An
 * empty change body is a renewal. Registration checks the enrollment code for certificate callers
 * and refuses while an edge is active.
 */
#include "Gatehouse/handlers/edge_registration.h"

#include "Gatehouse/client_cert.h"

namespace orvane::gatehouse {

namespace {

// The caller's own edge row, or the finished answer: the database-failure
// path (its record naming `record_user`), 404 when there is no such edge,
// 403 EDGE_REVOKED for a revoked one.
http::Task<std::expected<Edge, http::Response>> own_edge(const Call& call, std::string record_user) {
  auto found = co_await get_edge_by_uuid(*call.state.gatehouse, call.id());
  if (!found) {
    http::Response failed = co_await call.reply().server_error(found.error().message, std::move(record_user));
    co_return std::unexpected(std::move(failed));
  }
  if (!*found) {
    http::Response missing = co_await call.reply().not_found();
    co_return std::unexpected(std::move(missing));
  }
  // A row without a revoked value counts as not revoked.
  if ((*found)->revoked.value_or(false)) co_return std::unexpected(refusal(AuthError{403, std::string(EDGE_REVOKED)}));
  co_return std::move(**found);
}

std::optional<InputError> registration_error(const Edge& edge) {
  return first_failure({check_length("edge_name", edge.edge_name, 4, 64),
                        check_validity_order(edge.valid_from, edge.valid_to)});
}

http::Task<http::Response> renew(const Call& call) {
  // Reached only after own_edge passed, so a revoked or missing edge never gets a new certificate
  // through this route.
  auto renewed = co_await renew_edge_certificate(*call.state.gatehouse, call.id());
  if (!renewed) co_return co_await call.reply().server_error(renewed.error().message);
  if (!*renewed) co_return co_await call.reply().not_found();
  co_return co_await call.reply().logged(200, to_ordered_json(**renewed));
}

}  // namespace

http::Task<http::Response> create_edge_registration(Call& call, Edge edge) {
  const AppState& state = call.state;
  const Reply& reply = call.reply();
  // Only callers identified by a certificate must send the enrollment code; an absent header is
  // passed as nullopt.
  if (is_certificate_identity(reply.caller())) {
    const auto code = call.request.header(PROTECTION_CODE_HEADER);
    auto checked = check_protection_code(state.protection_codes.get(),
                                         code ? std::optional<std::string_view>(*code) : std::nullopt);
    if (!checked) co_return refusal(checked.error());
  }
  const QueryParams active_only = {{"revoked", "false"}};
  auto active = co_await listup_edges(*state.gatehouse, active_only);
  // This count answers early; a failed count does not stop registration, because create_edge
  // counts again under its write lock.
  if (active && active->total_count > 0) co_return co_await reply.logged_plain_text(409, std::string(ONE_EDGE_ONLY));

  if (auto error = registration_error(edge)) co_return co_await reply.input_error(*error);
  auto created = co_await create_edge(*state.gatehouse, std::move(edge));
  if (!created) co_return co_await reply.server_error(created.error().message);
  // nullopt means the transaction found an active edge, as when another registration committed
  // between the count above and this write.
  if (!*created) co_return co_await reply.logged_plain_text(409, std::string(ONE_EDGE_ONLY));
  co_return co_await reply.logged(201, to_ordered_json(**created));
}

http::Task<http::Response> get_edge_by_id_registration(Call& call) {
  auto edge = co_await own_edge(call, call.reply().caller());
  if (!edge) co_return std::move(edge.error());
  nlohmann::json body = to_json(*edge);
  body["ca_certificates"] = call.state.gatehouse->ca_bundle;
  co_return Reply::unlogged(200, body);
}

http::Task<http::Response> update_edge(Call& call) {
  auto edge = co_await own_edge(call, "");
  if (!edge) co_return std::move(edge.error());
  // The revoked and missing checks of own_edge have already run, so they also guard renewal.
  if (call.request.body.empty()) co_return co_await renew(call);

  auto update = read_body<EdgeAddressPortUpdate>(call.request.body);
  if (!update) co_return Reply::unlogged(400, error_body(INVALID_JSON_BODY));
  // A body naming neither field is refused; one naming only one of them changes only that one.
  if (!update->edge_address_or_hostname && !update->edge_port) {
    co_return Reply::unlogged(400, error_body(ADDRESS_OR_PORT_REQUIRED));
  }
  auto updated = co_await update_edge_address_port(*call.state.gatehouse, call.id(), *update);
  if (!updated) co_return co_await call.reply().server_error(updated.error().message);
  if (!*updated) co_return co_await call.reply().not_found();
  co_return co_await call.reply().logged(200, to_ordered_json(**updated));
}

}  // namespace orvane::gatehouse
