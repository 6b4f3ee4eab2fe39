#include "Gatehouse/handlers/ends.h"

namespace orvane::gatehouse {

http::Task<http::Response> update_end_portal(Call& call, End body) {
  if (auto refused = check_length("end_name", body.end_name, END_NAME_MIN, END_NAME_MAX)) {
    co_return Reply::unlogged(400, refused->to_json());
  }
  // Written as given except the identifier (from the path) and what the route does not change.
  End end = std::move(body);
  end.uuid = call.id();
  end.created_at.reset();
  end.updated_at.reset();
  end.revoked.reset();
  auto written = co_await call.state.gatehouse->update_end(std::move(end));
  if (!written) co_return co_await call.reply().server_error(written.error().message, call.reply().caller());
  co_return co_await call.reply().logged(200, to_ordered_json(*written));
}

}  // namespace orvane::gatehouse
