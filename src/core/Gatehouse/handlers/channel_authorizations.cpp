/*
 * Lists channel authorizations with the names of the ends each row points to. The list route
 * narrows an end caller to its own rows. The list read fetches the page and, in the same read
 * snapshot, looks the client and resource identifiers up in batches. The body writer then adds the
 * found names as extra keys on each row, and ends that are missing or unreadable get no name key.
 */
#include "Gatehouse/handlers/channel_authorizations.h"

#include <algorithm>

namespace orvane::gatehouse {

namespace {

// Ends looked up per statement, well below SQLite's limit of bound values.
constexpr std::size_t END_LOOKUP_BATCH = 500;

// Adds `key` only when the row names an end and the lookup found it; the found entry may still
// hold no name.
void put_end_name(std::vector<list_writer::ExtraKey>& extras, std::string_view key, const Text& end,
                  const EndNames& names) {
  if (!end) return;
  auto it = names.find(*end);
  if (it == names.end()) return;
  std::string value;
  list_writer::append_value(value, it->second);
  extras.push_back({key, std::move(value)});
}

}  // namespace

db::Task<Result<Page<ChannelAuthorization>>> listup_channel_authorizations(const Gatehouse& gatehouse,
                                                                           QueryParams params, EndNames* names) {
  const ChannelListQuery q = compose_channel_list_query(std::move(params));
  const ResourceMessages& m = CHANNEL_AUTHORIZATIONS.messages;
  const PageStatements statements{q.count_statement, q.count_values, m.count, q.row_statement, q.row_values, m.rows};
  co_return co_await fetch_page<ChannelAuthorization>(
      *gatehouse.pool, statements, [names](db::Pool::Snapshot& read, const Page<ChannelAuthorization>& page) {
        // Runs inside fetch_page's read snapshot after the page is read; with no `names` the end
        // lookup is skipped.
        if (names) *names = end_names(read, page.rows);
      });
}

EndNames end_names(db::Pool::Snapshot& read, const std::vector<ChannelAuthorization>& rows) {
  std::vector<std::string_view> ids;
  ids.reserve(2 * rows.size());
  for (const auto& row : rows) {
    if (row.client) ids.push_back(*row.client);
    if (row.resource) ids.push_back(*row.resource);
  }
  // Sorting and then removing neighbours binds each end once: clients A and A with resource B give
  // [A, B].
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  EndNames names;
  std::vector<db::Value> values;
  // With 1200 identifiers the batches hold 500, 500 and 200; a failed or empty batch is skipped
  // and the remaining batches still run.
  for (std::size_t start = 0; start < ids.size(); start += END_LOOKUP_BATCH) {
    const std::size_t n = std::min(END_LOOKUP_BATCH, ids.size() - start);
    values.clear();
    for (std::size_t i = start; i < start + n; ++i) values.push_back(db::bind(ids[i]));
    auto found = read.query(ends_by_uuid_statement(n), values);
    if (!found || found->empty()) continue;
    // Each row read on its own: an end whose row does not read is left out alone.
    const auto places = detail::column_places<End>(found->front());
    for (auto& row : *found) {
      auto end = detail::read_placed<End, true>(row.values(), places);
      if (end && end->uuid) names.insert_or_assign(std::move(*end->uuid), std::move(end->end_name));
    }
  }
  return names;
}

std::string channel_list_body(const Page<ChannelAuthorization>& page, const EndNames& names) {
  return list_body(CHANNEL_AUTHORIZATIONS.plural, page.total_count, page.rows,
                   [&names](std::string& out, const ChannelAuthorization& row) {
                     std::vector<list_writer::ExtraKey> extras;
                     put_end_name(extras, "client_end_name", row.client, names);
                     put_end_name(extras, "resource_end_name", row.resource, names);
                     list_writer::append_row(out, row, extras);
                   });
}

http::Task<http::Response> get_all_channel_authorizations(Call& call) {
  const JwtClaims& claims = call.session.claims;
  QueryParams params = query_params(call.request);
  // An end caller's own identifier replaces any end_uuid in the query, so it sees only the rows
  // that name it.
  if (check_role(claims, END_ROLE)) params.insert_or_assign("end_uuid", claims.sub);
  EndNames names;
  auto page = co_await listup_channel_authorizations(*call.state.gatehouse, std::move(params), &names);
  if (!page) co_return co_await call.reply().server_error(page.error().message, claims.sub);
  co_return co_await call.reply().logged_text(200, channel_list_body(*page, names));
}

}  // namespace orvane::gatehouse
