// Status and initial setup.
#include "utility/daemon_control.h"
#include "utility/db_init.h"
#include "utility/handlers.h"

namespace orvane::utility::handlers {

nlohmann::ordered_json StatusResponse::to_json() const {
  nlohmann::ordered_json out;
  // Keys appear in this order in the JSON answer.
  out["needs_setup"] = needs_setup;
  out["daemon_status"] = daemon_status;
  out["daemon_detail"] = daemon_detail;
  return out;
}

http::Task<http::Response> get_status(db::Pool& pool, Abandoned abandoned) {
  StatusResponse status;
  // The setup query runs before the abandonment check, so an abandoned request has still cost one
  // database query but skips the daemon query.
  auto needed = co_await db_init::check_needs_setup(pool);
  // A failed check counts as "no setup needed"; its text is neither answered nor logged.
  status.needs_setup = needed && *needed;
  if (given_up(abandoned)) co_return http::Response::empty(503);
  auto daemon = co_await daemon_control::query_daemon_status();
  status.daemon_status = std::move(daemon.state);
  status.daemon_detail = std::move(daemon.detail);
  co_return http::Response::json(200, status.to_json());
}

http::Task<http::Response> init_admin(db::Pool& pool, const http::Request& request) {
  auto body = read_body<InitAdminRequest>(request);
  if (!body) co_return body.error();
  // Lengths are counted in UTF-8 bytes, not characters.
  if (body->login_id.size() < 4) co_return error_response(400, "Login ID must be at least 4 characters");
  if (body->password.size() < 8) co_return error_response(400, "Password must be at least 8 characters");
  auto created = co_await db_init::create_admin_user(pool, body->login_id, body->password);
  // Any creation error is answered as 400 with its text, whatever its cause.
  if (!created) co_return error_response(400, created.error().message);
  co_return success_response("Admin user created successfully");
}

}  // namespace orvane::utility::handlers
