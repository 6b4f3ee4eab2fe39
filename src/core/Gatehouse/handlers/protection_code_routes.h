// The console's view of the enrollment code. Neither route writes an access
// line or a log record.
#pragma once

#include "Gatehouse/route_table.h"

namespace orvane::gatehouse {

// GET /protection-code: session("console-access"); 200 {"code", "generated_at"} of the code in force
// (an expired code is replaced first).
http::Task<http::Response> get_protection_code(Call& call);
// POST /protection-code/regenerate: session("console-access"); replaces the code; 200 {"code", "generated_at"}.
http::Task<http::Response> regenerate_protection_code(Call& call);

}  // namespace orvane::gatehouse
