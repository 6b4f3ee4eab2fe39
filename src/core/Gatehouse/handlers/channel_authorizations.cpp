#include "Gatehouse/handlers/channel_authorizations.h"

#include <algorithm>

namespace orvane::gatehouse {

namespace {

// Ends looked up per statement, well below SQLite's limit of bound values.
constexpr std::size_t END_LOOKUP_BATCH = 500;

void put_end_name(std::vector<list_writer::ExtraKey>& extras, std::string_view key, const Text& end,
                  const std::map<std::string, std::optional<std::string>, std::less<>>& names) {
  if (!end) return;
  auto it = names.find(*end);
  if (it == names.end()) return;
  std::string value;
  list_writer::append_value(value, it->second);
  extras.push_back({key, std::move(value)});
}

}  // namespace

db::Task<Result<Page<ChannelAuthorization>>> listup_channel_authorizations(const Gatehouse& gatehouse,
                                                                           QueryParams params) {
  const ChannelListQuery q = compose_channel_list_query(std::move(params));
  const ResourceMessages& m = CHANNEL_AUTHORIZATIONS.messages;
  const PageStatements statements{q.count_statement, q.count_values, m.count, q.row_statement, q.row_values, m.rows};
  co_return co_await fetch_page<ChannelAuthorization>(*gatehouse.pool, statements);
}

db::Task<std::map<std::string, std::optional<std::string>, std::less<>>> end_names(
    db::Pool& pool, const std::vector<ChannelAuthorization>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    if (row.client) ids.push_back(*row.client);
    if (row.resource) ids.push_back(*row.resource);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  std::map<std::string, std::optional<std::string>, std::less<>> names;
  for (std::size_t start = 0; start < ids.size(); start += END_LOOKUP_BATCH) {
    const std::size_t n = std::min(END_LOOKUP_BATCH, ids.size() - start);
    const std::string sql = ends_by_uuid_statement(n);
    std::vector<db::Value> values(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                  ids.begin() + static_cast<std::ptrdiff_t>(start + n));
    auto found = co_await pool.co_query(sql, values);
    if (!found) continue;
    for (const auto& row : *found) {
      auto end = read_row<End>(row);
      if (end && end->uuid) names.insert_or_assign(*end->uuid, std::move(end->end_name));
    }
  }
  co_return names;
}

std::string channel_list_body(const Page<ChannelAuthorization>& page,
                              const std::map<std::string, std::optional<std::string>, std::less<>>& names) {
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
  if (check_role(claims, END_ROLE)) params.insert_or_assign("end_uuid", claims.sub);
  auto page = co_await listup_channel_authorizations(*call.state.gatehouse, std::move(params));
  if (!page) co_return co_await call.reply().server_error(page.error().message, claims.sub);
  auto names = co_await end_names(*call.state.gatehouse->pool, page->rows);
  co_return co_await call.reply().logged_text(200, channel_list_body(*page, names));
}

}  // namespace orvane::gatehouse
