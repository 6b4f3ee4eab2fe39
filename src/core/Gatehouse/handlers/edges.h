// Edges: the register's operations on the `edge` table, and the console's
// and nodes' routes on it. At most one edge is active (not revoked): a new
// edge registers, and a revoked one is restored, only while no other edge is
// active; both decide inside one BEGIN IMMEDIATE transaction, so overlapping
// requests cannot leave two active edges.
#pragma once

#include <optional>
#include <string_view>

#include "Gatehouse/resource.h"

namespace orvane::gatehouse {

inline const Resource<Edge> EDGES{
    .path = "/edge", .table = "edge", .key = "uuid", .plural = "edges",
    .list_columns = &list_columns::EDGE,
    .roles = {CONSOLE_ACCESS, EDGE_OPERATION},
    .messages = messages_of({.fetch = "edge", .one = "edge", .plural = "Edges", .restores = true}),
};

// The 409 body (plain text) of a registration or restoration while another
// edge is active.
inline constexpr std::string_view ONE_EDGE_ONLY = "Only one edge is allowed in this version";
// The 403 text when a certificate names another node than the path.
inline constexpr std::string_view EDGE_CN_MISMATCH = "Certificate CN does not match the requested Edge UUID";

// ---- Register operations (main pool of `gatehouse`).

// The list composer over `edge`; "Error fetching Edges count: {}" / "Error fetching Edges: {}".
db::Task<Result<Page<Edge>>> listup_edges(const Gatehouse& gatehouse, const QueryParams& params);
// The edge, nullopt when no row has the identifier, or "Error fetching edge: {}".
db::Task<Result<std::optional<Edge>>> get_edge_by_uuid(const Gatehouse& gatehouse, std::string_view id);

// Registers `edge` (its uuid replaced by a new edge identifier, revoked
// false, created_at now) and issues its server certificate: in one
// transaction, the count of active edges, the edge row and the certificate
// row. nullopt when an edge is active (nothing written). Failures, after
// which nothing is written: "Error checking existing edges: {}", "Error
// storing edge in database: {}", "Failed to create server certificate for
// Edge: {name}. Error: {}".
db::Task<Result<std::optional<CreateEdgeResponse>>> create_edge(const Gatehouse& gatehouse, Edge edge);

// Sets the given address and/or port (an absent one keeps its value) and
// updated_at, then reads the edge back (nullopt: no such edge). "Error
// updating edge address/port: {}" or the read's error.
db::Task<Result<std::optional<Edge>>> update_edge_address_port(const Gatehouse& gatehouse, std::string_view id,
                                                               const EdgeAddressPortUpdate& update);

// Sets updated_at, issues one more server certificate for the edge and reads
// the edge back (nullopt: no such edge). "Error updating edge: {}", "Failed to
// renew server certificate: {}" or the read's error. Earlier certificates stay
// valid.
db::Task<Result<std::optional<CreateEdgeResponse>>> renew_edge_certificate(const Gatehouse& gatehouse,
                                                                           std::string_view id);

// Sets revoked false unless another edge is active: false then, and nothing
// changes. An identifier that names no row changes nothing and gives true.
// "Error unrevoking edge: {}".
db::Task<Result<bool>> restore_edge(const Gatehouse& gatehouse, std::string_view id);

// ---- Routes.

// GET /edge, GET /edge/{id}: a console session with console-access and
// edge-operation, or a session with the role "edge" or "end".
http::Task<http::Response> get_all_edges(Call& call);
http::Task<http::Response> get_edge_by_id(Call& call);
// PUT /edge/{id}: name, name_confirmed, description and validity replaced;
// 400 InputError (no access line) for edge_name.
http::Task<http::Response> update_edge_portal(Call& call, Edge body);
// DELETE /edge/{id}: edge check without bootstrap certificates; a certificate
// caller revokes only its own edge.
http::Task<http::Response> delete_edge(Call& call);
// PATCH /edge/{id}/unrevoke: 204, or 409 ONE_EDGE_ONLY while another edge is active.
http::Task<http::Response> unrevoke_edge(Call& call);

}  // namespace orvane::gatehouse
