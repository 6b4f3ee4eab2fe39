// The edge's own routes: registration with the enrollment code, reading its
// record, reporting its address and port, renewing its certificate. An edge
// whose row is revoked is refused by the routes it calls with its own
// certificate.
#pragma once

#include <string_view>

#include "Gatehouse/handlers/edges.h"

namespace orvane::gatehouse {

// The 403 text of GET and PUT /registration/edge/{id} for a revoked edge.
inline constexpr std::string_view EDGE_REVOKED = "The edge has been revoked";
// The 400 text of PUT /registration/edge/{id} for a body that names neither field.
inline constexpr std::string_view ADDRESS_OR_PORT_REQUIRED =
    "Body must include edge_address_or_hostname and/or edge_port";

// POST /registration/edge: the body read as an Edge first; then the edge check
// with the bootstrap certificates accepted; a certificate caller needs the
// enrollment code. 409 ONE_EDGE_ONLY (plain text, logged) while an edge is
// active, checked before the fields; 400 InputError for edge_name and the
// validity order; 201 CreateEdgeResponse.
http::Task<http::Response> create_edge_registration(Call& call, Edge edge);
// GET /registration/edge/{id}: the edge's fields and `ca_certificates` as one
// generic object, no access line; 404 when there is no such edge.
http::Task<http::Response> get_edge_by_id_registration(Call& call);
// PUT /registration/edge/{id}: an empty body renews the certificate (200
// CreateEdgeResponse); any other is an EdgeAddressPortUpdate (200 Edge as
// stored). 400 "Invalid JSON body" / ADDRESS_OR_PORT_REQUIRED without an
// access line.
http::Task<http::Response> update_edge(Call& call);

}  // namespace orvane::gatehouse
