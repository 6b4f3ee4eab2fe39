// The rules every list route follows (filters, `like` texts, validity,
// sorting, paging and the count), as one table of cases over one set of
// seed rows. Each list resource's test seeds the rows into its own table and
// runs the table against its own route or function; the composers' tests
// check the statement texts of the same cases.
//
// A parameter key "{name}" stands for the resource's name column, which the
// runner puts in its place (in keys, texts and `order_by` values).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::test {

using ListParams = std::map<std::string, std::string, std::less<>>;
using Texts = std::vector<std::string>;

// One seed row: its identifier (the `uuid`), the text of its name column,
// and its revocation and validity columns (nullopt: NULL).
struct ListRow {
  std::string id;
  std::string name;
  bool revoked;
  std::optional<std::string> valid_from, valid_to;
};

// The rows every runner seeds, in this insertion order.
std::span<const ListRow> list_rows();

struct ListRuleCase {
  ListParams params{};
  // The composer's texts: filter-and-order text followed by the page text,
  // and the filter values followed by the page values.
  std::string text{};
  Texts values{};
  // The answer over list_rows(): identifiers (compared sorted unless
  // `ordered`) and the total count; `fails`: the row statement fails.
  Texts rows{};
  std::int64_t total = 0;
  bool ordered = false;
  bool fails = false;
  // Where the user list differs: its row statement's tail and values (its
  // count statement is the same without ORDER BY and paging), and its answer
  // (it ignores `valid`).
  std::optional<std::string> user_text{};
  std::optional<Texts> user_values{};
  std::optional<Texts> user_rows{};
  std::optional<std::int64_t> user_total{};
};

std::span<const ListRuleCase> list_rule_cases();

// Which composition rules a runner follows.
enum class ListRules { common, user };

// `params` with "{name}" replaced by `name_column`.
ListParams with_name(const ListParams& params, std::string_view name_column);
// `text` with "{name}" replaced by `name_column`.
std::string with_name(std::string text, std::string_view name_column);

// The query string ("" or "?a=b&...") that sends `params`, percent-encoded.
std::string url_query(const ListParams& params);

// What one list call gave: failed, or its identifiers and total count.
struct ListOutcome {
  bool failed = false;
  Texts rows;
  std::int64_t total = 0;
};

// Runs every case (skipping those that use one of `own_keys`, which the
// route reads itself) through `list`, given the parameters with the name
// column in place, and checks the outcome.
void check_list_rules(std::string_view name_column, ListRules rules,
                      const std::function<ListOutcome(const ListParams&)>& list,
                      std::span<const std::string_view> own_keys = {});

}  // namespace orvane::test
