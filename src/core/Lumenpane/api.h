// Requests of the panels to the local API and the texts they show for a
// failed one.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "browser.h"
#include "json_record.h"

namespace lumenpane::api {

// GET "/api" + `route`.
void get(const std::string& route, std::function<void(browser::Response)> done);
// POST "/api" + `route` without a body.
void post(const std::string& route, std::function<void(browser::Response)> done);
// POST "/api" + `route` with `body` as "application/json".
void post_json(const std::string& route, const json::Json& body, std::function<void(browser::Response)> done);

// "Connection error: <why>".
std::string connection_error(const browser::Response& r);

// The text an action shows for an answer outside 200 to 299: the body's
// `error` when the body reads as an object of `success`/`message`/`error`
// and carries one; "Failed (<status>)" when it does not read or has no
// `error` (an answer without a reason would otherwise show nothing).
std::string failure_text(const browser::Response& r);

}  // namespace lumenpane::api
