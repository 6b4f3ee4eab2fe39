// The console's management of ends: the list, one end by identifier, the
// change of its name, confirmation, description and validity, revocation and
// restoration. Ends are never deleted; every route needs "console-access" and
// "end-operation", and every ERROR record names the caller.
#pragma once

#include "Gatehouse/resource.h"

namespace orvane::gatehouse {

// Limits of `end_name` in bytes, on registration and on change.
inline constexpr std::int64_t END_NAME_MIN = 4;
inline constexpr std::int64_t END_NAME_MAX = 64;

// PUT /end/{id}: `end_name` required, 4 to 64 bytes (else 400 InputError,
// without an access line); writes name, confirmation, description and
// validity as given (absent as NULL) and answers 200 with the record as
// written: uuid from the path, created_at and revoked null.
http::Task<http::Response> update_end_portal(Call& call, End body);

inline const Resource<End> ENDS{
    .path = "/end", .table = "end", .key = "uuid", .plural = "ends",
    .list_columns = &list_columns::END,
    .roles = {CONSOLE_ACCESS, END_OPERATION},
    // Its read error is END_FETCH_ERROR.
    .messages = messages_of({.fetch = "end", .one = "end", .plural = "Ends", .restores = true}),
    .records_name_caller = true,
    .update_handler = update_end_portal,
};

}  // namespace orvane::gatehouse
