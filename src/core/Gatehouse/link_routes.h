// Link resources: rows that join an owner to a target (a user to a user
// group, a user group to a role, an end to an end group). Their create and
// change are the generic ones of resource.h (a change of a link only renews
// `updated_at`); what is their own is the list, a mapping view: every
// non-revoked target with the owner's active link to it.
#pragma once

#include <string_view>
#include <vector>

#include "Gatehouse/list_answer.h"
#include "Gatehouse/query_compose.h"
#include "Gatehouse/register_queries.h"

namespace orvane::gatehouse {

// The owner bound when the query names none: no row has this identifier, so
// every mapping comes out null.
inline constexpr std::string_view NO_OWNER = "N/A";

// The mapping view of one owner: a fixed count statement without values and a
// fixed row statement whose one "?" is the owner's identifier.
struct MappingView {
  std::string_view owner_param{};  // the query key naming the owner, e.g. "user_uuid"; empty: no view
  std::string_view count_sql{};
  std::string_view row_sql{};
  std::string_view no_owner = NO_OWNER;  // bound when the query names no owner
  bool logged = false;                   // whether its 200 answer writes an access line
};

// The count and the rows of the view for the owner that `params` names.
template <class M>
db::Task<Result<Page<M>>> mapping_page(db::Pool& pool, const MappingView& view, const QueryParams& params,
                                       std::string_view count_error, std::string_view row_error) {
  const auto owner = params.find(view.owner_param);
  const std::vector<db::Value> no_values;
  const std::vector<db::Value> owner_value{
      db::bind(owner == params.end() ? view.no_owner : std::string_view(owner->second))};
  const PageStatements statements{view.count_sql, no_values, count_error, view.row_sql, owner_value, row_error};
  co_return co_await fetch_page<M>(pool, statements);
}

}  // namespace orvane::gatehouse
