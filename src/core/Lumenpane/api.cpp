/*
 * Thin wrappers that prefix every route with "/api" and hand the request to browser::request, plus
 * the two texts panels show when a request fails.
 */
#include "api.h"

#include <utility>

namespace lumenpane::api {

void get(const std::string& route, std::function<void(browser::Response)> done) {
  browser::request("GET", "/api" + route, "", std::nullopt, std::move(done));
}

void post(const std::string& route, std::function<void(browser::Response)> done) {
  browser::request("POST", "/api" + route, "", std::nullopt, std::move(done));
}

void post_json(const std::string& route, const json::Json& body, std::function<void(browser::Response)> done) {
  browser::request("POST", "/api" + route, "application/json", json::write(body), std::move(done));
}

std::string connection_error(const browser::Response& r) { return "Connection error: " + r.error; }

namespace {
// success and message are read too, so a record whose success is not a boolean, such as
// {"success":"no","error":"x"}, is unreadable, and failure_text falls back to the status.
struct ActionResponse {
  bool success = false;
  std::string message;
  std::optional<std::string> error;
};
}  // namespace

std::string failure_text(const browser::Response& r) {
  std::optional<ActionResponse> answer;
  if (r.body_read)
    answer = json::read_record<ActionResponse>(r.body, [](json::Fields& f, ActionResponse& a) {
      f.read("success", a.success).read("message", a.message).read("error", a.error);
    });
  if (answer && answer->error) return *answer->error;
  return "Failed (" + std::to_string(r.status) + ")";
}

}  // namespace lumenpane::api
