// The console's view of the enrollment code. Neither route writes an access
// line or a log record.
#pragma once

#include "Gatehouse/handler_support.h"

namespace orvane::gatehouse {

// GET /protection-code: session("console-access"); 200 {"code", "generated_at"} of the code in force
// (an expired code is replaced first).
http::Response get_protection_code(const AppState& state, const http::Request& request,
                                   const http::RouteParams& params);
// POST /protection-code/regenerate: session("console-access"); replaces the code; 200 {"code", "generated_at"}.
http::Response regenerate_protection_code(const AppState& state, const http::Request& request,
                                          const http::RouteParams& params);

}  // namespace orvane::gatehouse
