#include "Gatehouse/handlers/channel_authorizations.h"

#include <algorithm>

namespace orvane::gatehouse {

namespace {

constexpr std::string_view END_TEXT_CONDITION =
    " (client LIKE ? OR resource LIKE ? OR client IN (SELECT uuid FROM end WHERE end_name LIKE ?) OR resource IN "
    "(SELECT uuid FROM end WHERE end_name LIKE ?))";
// Ends looked up per statement, well below SQLite's limit of bound values.
constexpr std::size_t END_LOOKUP_BATCH = 500;

std::optional<std::string> take(QueryParams& params, std::string_view name) {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  std::string value = std::move(it->second);
  params.erase(it);
  return value;
}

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

ChannelListQuery compose_channel_list_query(QueryParams params) {
  const auto end_uuid = take(params, "end_uuid");
  const auto end_text = take(params, "end_text");
  std::string ends;
  std::vector<db::Value> values;
  if (end_uuid) {
    ends += " WHERE (client = ? OR resource = ?)";
    values.insert(values.end(), 2, *end_uuid);
  }
  if (end_text) {
    ends += end_uuid ? " AND" : " WHERE";
    ends += END_TEXT_CONDITION;
    values.insert(values.end(), 4, *end_text);
  }
  const ComposedQuery q = compose_where_order_limit(params, *CHANNEL_AUTHORIZATIONS.list_columns);
  std::string conditions = q.filter_and_order;
  if (!ends.empty()) {
    if (auto at = conditions.find(" WHERE"); at != std::string::npos) conditions.replace(at, 6, " AND");
  }
  ChannelListQuery out;
  out.count_statement = "SELECT count(*) as count FROM channel_authorization" + ends + conditions;
  out.row_statement = "SELECT * FROM channel_authorization" + ends + conditions + q.page;
  values.insert(values.end(), q.filter_values.begin(), q.filter_values.end());
  out.count_values = values;
  values.insert(values.end(), q.page_values.begin(), q.page_values.end());
  out.row_values = std::move(values);
  return out;
}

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
    std::string sql = "SELECT * FROM end WHERE uuid IN (?";
    for (std::size_t i = 1; i < n; ++i) sql += ", ?";
    sql += ")";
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
