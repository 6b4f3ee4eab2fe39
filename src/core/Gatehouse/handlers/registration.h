// Self-registration of nodes and the routes a node calls with its own
// certificate: reading its record and renewing its certificate.
//
// Callers: POST /registration/end takes a console session with
// "console-access" and "end-operation", or else a client certificate (the
// bootstrap certificates included) together with the enrollment code. The
// node's own routes take only its issued certificate, whose common name must
// be the path's {id}. A node whose register row is revoked is refused on
// these routes (403), whatever its certificate rows say. Refusals of the
// caller checks write no access line.
#pragma once

#include <string_view>

#include "Gatehouse/route_table.h"

namespace orvane::gatehouse {

inline constexpr std::string_view END_CERTIFICATE_MISMATCH = "Certificate CN does not match the requested End UUID";
inline constexpr std::string_view END_REVOKED = "End has been revoked";

// POST /registration/end: body End; the name (4 to 64 bytes) and validity
// order checks (400 InputError after "400 Bad Request"); a certificate caller
// that is itself a revoked end gets 403 END_REVOKED. 201 CreateEndResponse
// after "201 Created"; failures take the 500 path with ERROR records naming
// the caller.
http::Task<http::Response> create_end(Call& call, End body);
// GET /registration/end/{id}: 200 with the end's fields and ca_certificates
// (a generic object), no access line; 404 when no end has the identifier, 403
// END_REVOKED for a revoked end; ERROR records name the caller.
http::Task<http::Response> get_end_by_id_registration(Call& call);
// PUT /registration/end/{id}: one more client certificate for the end; 200
// CreateEndResponse after "200 OK"; 404 and 403 as above, before anything is
// changed; ERROR records have an empty user. No body is read.
http::Task<http::Response> update_end(Call& call);

}  // namespace orvane::gatehouse
