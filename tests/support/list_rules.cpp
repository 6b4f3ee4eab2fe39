/*
 * Holds a shared table of list-query cases and the driver that runs them against any list
 * endpoint. Each case gives query parameters, in which "{name}" marks the endpoint's name column,
 * and expects SQL text and bound values, the ids returned from the five ROWS, and a total count.
 * check_list_rules puts the real column in place of "{name}", calls the supplied list function,
 * and compares failure, rows and total. When `rules` is ListRules::user, it takes a case's
 * user_rows and user_total where they are set.
 */
#include "support/list_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace orvane::test {
namespace {

// The seed rows the expectations are computed from: names differ in ASCII case and one holds a
// quote. By their bounds, r1 and r5 started in the past, r2 is open on both sides, r4 starts in
// 2999 and r3 has expired and is the only revoked row.
const ListRow ROWS[] = {
    {"r1", "gw-east", false, "2000-01-01 00:00:00", std::nullopt},
    {"r2", "GW-west", false, std::nullopt, std::nullopt},
    {"r3", "gw-old", true, std::nullopt, "2001-01-01 00:00:00"},
    {"r4", "server", false, "2999-01-01 00:00:00", std::nullopt},
    {"r5", "o'brien", false, "2025-03-01 10:00:00", std::nullopt},
};

// ALL lists every id; LIVE drops r3, the only revoked row.
const Texts ALL = {"r1", "r2", "r3", "r4", "r5"};
const Texts LIVE = {"r1", "r2", "r4", "r5"};
// The exact fragments expected for valid=true and valid=false, each with its leading space. They
// compare against the database's current time, so the expected rows rely on 2999 lying ahead and
// the 2000, 2001 and 2025 bounds lying behind.
const std::string VALID_TRUE =
    " ((valid_from is null or valid_from <= DATETIME('now')) and (valid_to is null or valid_to >= DATETIME('now')))";
const std::string VALID_FALSE = " (valid_from > DATETIME('now') or valid_to < DATETIME('now'))";
// A uuid filter value holding a quote and SQL words, expected to reach the database only as a
// bound value.
const std::string DROP = "a'; DROP TABLE end; --";

// Where user_rows or user_total is unset, the user list expects the same rows and total as the
// others. Totals count matching rows before paging: limit 5 with offset 10 returns no rows yet
// still expects a total of 5.
const ListRuleCase CASES[] = {
    {.params = {}, .rows = ALL, .total = 5},
    // revoked: "true" exactly selects revoked rows, any other value the others.
    {.params = {{"revoked", "true"}}, .text = " WHERE revoked = ?", .values = {"1"}, .rows = {"r3"}, .total = 1},
    {.params = {{"revoked", "TRUE"}}, .text = " WHERE revoked = ?", .values = {"0"}, .rows = LIVE, .total = 4},
    {.params = {{"revoked", "1"}}, .text = " WHERE revoked = ?", .values = {"0"}, .rows = LIVE, .total = 4},
    {.params = {{"revoked", ""}}, .text = " WHERE revoked = ?", .values = {"0"}, .rows = LIVE, .total = 4},
    // valid: "true" or "false" exactly; both bounds open is never invalid. The user list ignores it.
    {.params = {{"valid", "true"}}, .text = " WHERE" + VALID_TRUE, .rows = {"r1", "r2", "r5"}, .total = 3,
     .user_text = "", .user_values = Texts{}, .user_rows = ALL, .user_total = 5},
    {.params = {{"valid", "false"}}, .text = " WHERE" + VALID_FALSE, .rows = {"r3", "r4"}, .total = 2,
     .user_text = "", .user_values = Texts{}, .user_rows = ALL, .user_total = 5},
    {.params = {{"valid", "yes"}}, .rows = ALL, .total = 5},
    {.params = {{"valid", "false"}, {"revoked", "x"}}, .text = " WHERE revoked = ? AND" + VALID_FALSE,
     .values = {"0"}, .rows = {"r4"}, .total = 1, .user_text = " WHERE revoked = ?", .user_rows = LIVE,
     .user_total = 4},
    // Keys are matched exactly; unlisted keys change nothing.
    {.params = {{"valid", "true"}, {"Uuid", "nobody"}, {"extra", "1"}}, .text = " WHERE" + VALID_TRUE,
     .rows = {"r1", "r2", "r5"}, .total = 3, .user_text = "", .user_values = Texts{}, .user_rows = ALL,
     .user_total = 5},
    {.params = {{"unknown", "x"}, {"end_uuid", "y"}}, .rows = ALL, .total = 5},
    // like: the value is bound unchanged (no wildcard added) and ignores ASCII case.
    {.params = {{"{name}", "gw%"}}, .text = " WHERE {name} like ?", .values = {"gw%"},
     .rows = {"r1", "r2", "r3"}, .total = 3},
    {.params = {{"{name}", "GW-EAST"}}, .text = " WHERE {name} like ?", .values = {"GW-EAST"}, .rows = {"r1"},
     .total = 1},
    {.params = {{"{name}", "gw_east"}}, .text = " WHERE {name} like ?", .values = {"gw_east"}, .rows = {"r1"},
     .total = 1},
    {.params = {{"{name}", "gw"}}, .text = " WHERE {name} like ?", .values = {"gw"}},
    {.params = {{"{name}", "o'brien"}}, .text = " WHERE {name} like ?", .values = {"o'brien"}, .rows = {"r5"},
     .total = 1},
    {.params = {{"{name}", "x' OR '1'='1"}}, .text = " WHERE {name} like ?", .values = {"x' OR '1'='1"}},
    {.params = {{"{name}", "gw%"}, {"uuid", "r1"}}, .text = " WHERE uuid like ? AND {name} like ?",
     .values = {"r1", "gw%"}, .rows = {"r1"}, .total = 1},
    // Clause order: the user list writes the pattern clauses before the revoked clause.
    {.params = {{"{name}", "gw%"}, {"uuid", "r%"}, {"revoked", "true"}, {"valid_to", "2999-01-01"},
                {"valid_from", "2000-01-01"}},
     .text = " WHERE revoked = ? AND uuid like ? AND {name} like ? AND valid_from >= ? AND valid_to <= ?",
     .values = {"1", "r%", "gw%", "2000-01-01", "2999-01-01"},
     .user_text = " WHERE uuid like ? AND {name} like ? AND revoked = ? AND valid_from >= ? AND valid_to <= ?",
     .user_values = Texts{"r%", "gw%", "1", "2000-01-01", "2999-01-01"}},
    {.params = {{"valid_from", "2025-01-01"}, {"valid_to", "2025-12-31"}, {"uuid", DROP}},
     .text = " WHERE uuid like ? AND valid_from >= ? AND valid_to <= ?", .values = {DROP, "2025-01-01", "2025-12-31"}},
    // Bounds compare the stored text: inclusive, and "T" sorts after the stored blank.
    {.params = {{"valid_from", "2025-03-01"}}, .text = " WHERE valid_from >= ?", .values = {"2025-03-01"},
     .rows = {"r4", "r5"}, .total = 2},
    {.params = {{"valid_from", "2025-03-01 10:00:00"}}, .text = " WHERE valid_from >= ?",
     .values = {"2025-03-01 10:00:00"}, .rows = {"r4", "r5"}, .total = 2},
    {.params = {{"valid_from", "2025-03-01T00:00:00"}}, .text = " WHERE valid_from >= ?",
     .values = {"2025-03-01T00:00:00"}, .rows = {"r4"}, .total = 1},
    {.params = {{"valid_to", "2001-01-01 00:00:00"}}, .text = " WHERE valid_to <= ?",
     .values = {"2001-01-01 00:00:00"}, .rows = {"r3"}, .total = 1},
    // order_by: items "column:direction" with a sortable column and "asc" or "desc"; others are skipped.
    {.params = {{"order_by", "{name}"}}, .rows = ALL, .total = 5},
    {.params = {{"order_by", "{name}:ASC"}}, .rows = ALL, .total = 5},
    {.params = {{"order_by", "{name}:asc:x"}}, .rows = ALL, .total = 5},
    {.params = {{"order_by", "created_at:asc"}}, .rows = ALL, .total = 5},
    {.params = {{"order_by", ""}}, .rows = ALL, .total = 5},
    {.params = {{"order_by", ",uuid:desc"}}, .text = " ORDER BY uuid desc", .rows = {"r5", "r4", "r3", "r2", "r1"},
     .total = 5, .ordered = true},
    {.params = {{"order_by", "bad,uuid:desc"}}, .text = " ORDER BY uuid desc",
     .rows = {"r5", "r4", "r3", "r2", "r1"}, .total = 5, .ordered = true},
    {.params = {{"order_by", "uuid:asc,uuid:desc"}}, .text = " ORDER BY uuid asc , uuid desc", .rows = ALL,
     .total = 5, .ordered = true},
    // Sorting compares bytes: "GW-west" before "gw-east".
    {.params = {{"order_by", "{name}:asc"}}, .text = " ORDER BY {name} asc", .rows = {"r2", "r1", "r3", "r5", "r4"},
     .total = 5, .ordered = true},
    {.params = {{"order_by", "{name}:desc,uuid:asc"}}, .text = " ORDER BY {name} desc , uuid asc",
     .rows = {"r4", "r5", "r3", "r1", "r2"}, .total = 5, .ordered = true},
    {.params = {{"order_by", "{name}:DESC,uuid:desc"}}, .text = " ORDER BY uuid desc",
     .rows = {"r5", "r4", "r3", "r2", "r1"}, .total = 5, .ordered = true},
    {.params = {{"order_by", "revoked:asc,{name}:desc"}}, .text = " ORDER BY {name} desc",
     .rows = {"r4", "r5", "r3", "r1", "r2"}, .total = 5, .ordered = true},
    // Paging: offset only with limit; the values reach SQLite unchanged.
    {.params = {{"offset", "10"}}, .rows = ALL, .total = 5},
    {.params = {{"order_by", "uuid:asc"}, {"offset", "3"}}, .text = " ORDER BY uuid asc", .rows = ALL, .total = 5,
     .ordered = true},
    {.params = {{"limit", "5"}, {"offset", "10"}}, .text = " LIMIT ? OFFSET ?", .values = {"5", "10"}, .total = 5},
    {.params = {{"limit", "5"}, {"offset", "10"}, {"order_by", "{name}:asc"}},
     .text = " ORDER BY {name} asc LIMIT ? OFFSET ?", .values = {"5", "10"}, .total = 5},
    {.params = {{"limit", "abc"}}, .text = " LIMIT ?", .values = {"abc"}, .fails = true},
    {.params = {{"order_by", "uuid:asc"}, {"limit", "2"}}, .text = " ORDER BY uuid asc LIMIT ?", .values = {"2"},
     .rows = {"r1", "r2"}, .total = 5, .ordered = true},
    {.params = {{"order_by", "uuid:asc"}, {"limit", "2"}, {"offset", "1"}},
     .text = " ORDER BY uuid asc LIMIT ? OFFSET ?", .values = {"2", "1"}, .rows = {"r2", "r3"}, .total = 5,
     .ordered = true},
    {.params = {{"order_by", "uuid:asc"}, {"limit", "2"}, {"offset", "4"}},
     .text = " ORDER BY uuid asc LIMIT ? OFFSET ?", .values = {"2", "4"}, .rows = {"r5"}, .total = 5,
     .ordered = true},
    {.params = {{"order_by", "uuid:asc"}, {"limit", "-1"}}, .text = " ORDER BY uuid asc LIMIT ?", .values = {"-1"},
     .rows = ALL, .total = 5, .ordered = true},
    {.params = {{"order_by", "uuid:asc"}, {"limit", "1"}, {"offset", "-3"}},
     .text = " ORDER BY uuid asc LIMIT ? OFFSET ?", .values = {"1", "-3"}, .rows = {"r1"}, .total = 5,
     .ordered = true},
    {.params = {{"order_by", "{name}:desc"}, {"limit", "2"}}, .text = " ORDER BY {name} desc LIMIT ?",
     .values = {"2"}, .rows = {"r4", "r5"}, .total = 5, .ordered = true},
    {.params = {{"revoked", "false"}, {"order_by", "uuid:desc"}, {"limit", "1"}},
     .text = " WHERE revoked = ? ORDER BY uuid desc LIMIT ?", .values = {"0", "1"}, .rows = {"r5"}, .total = 4,
     .ordered = true},
};

// Replaces each "{name}" with the column name, resuming the search after the inserted text; with
// column "label", "{name}:desc,uuid:asc" becomes "label:desc,uuid:asc".
std::string replace_name(std::string text, std::string_view name) {
  for (auto at = text.find("{name}"); at != std::string::npos; at = text.find("{name}", at + name.size())) {
    text.replace(at, 6, name);
  }
  return text;
}

}  // namespace

// Spans over the static tables, which stay valid for the life of the program.
std::span<const ListRow> list_rows() { return ROWS; }
std::span<const ListRuleCase> list_rule_cases() { return CASES; }

// Rewrites keys and values alike, since "{name}" appears both as a filter key and inside order_by
// values.
ListParams with_name(const ListParams& params, std::string_view name_column) {
  ListParams out;
  for (const auto& [key, value] : params) out[replace_name(key, name_column)] = replace_name(value, name_column);
  return out;
}

std::string with_name(std::string text, std::string_view name_column) {
  return replace_name(std::move(text), name_column);
}

// Builds a query string that starts with '?', or is empty when there are no parameters, with pairs
// in the iteration order of `params`. Letters, digits and - _ . ~ : , are kept as they are, so
// order_by items stay readable in traces. Every other byte becomes '%' and two uppercase hex
// digits; for example "gw%" becomes "gw%25".
std::string url_query(const ListParams& params) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  const auto encode = [&](std::string_view text) {
    // Reading bytes as unsigned char keeps values above 127 valid for std::isalnum and makes the
    // shifts below yield 0 to 15.
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == ':' || c == ',') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        // High nibble first, then low: an apostrophe (0x27) becomes "%27" and a space becomes
        // "%20".
        out += HEX[c >> 4];
        out += HEX[c & 15];
      }
    }
  };
  for (const auto& [key, value] : params) {
    out += out.empty() ? '?' : '&';
    encode(key);
    out += '=';
    encode(value);
  }
  return out;
}

// Runs every case whose parameters use none of `own_keys`, so an endpoint can leave out keys that
// it checks elsewhere. For each case it checks the failure flag first. It compares row ids and
// total only when neither the case nor the call failed.
void check_list_rules(std::string_view name_column, ListRules rules,
                      const std::function<ListOutcome(const ListParams&)>& list,
                      std::span<const std::string_view> own_keys) {
  for (const ListRuleCase& c : CASES) {
    if (std::ranges::any_of(own_keys, [&](std::string_view key) { return c.params.contains(key); })) continue;
    const ListParams params = with_name(c.params, name_column);
    // Names the case by its encoded query, so any failing expectation below shows which parameters
    // caused it.
    SCOPED_TRACE(url_query(params));
    const ListOutcome got = list(params);
    EXPECT_EQ(got.failed, c.fails);
    // A failure mismatch has already been reported by the line above; rows and total are not
    // compared for a failed call.
    if (c.fails || got.failed) continue;
    const bool user = rules == ListRules::user;
    // For the user list, user_rows takes the place of rows where a case sets it. For example,
    // valid=true expects r1, r2 and r5 elsewhere but ALL from the user list, which ignores valid.
    Texts expected = user && c.user_rows ? *c.user_rows : c.rows;
    Texts rows = got.rows;
    // Cases without an ORDER BY compare ids as sorted sets, so the database's return order does
    // not matter; ordered cases must match the exact sequence.
    if (!c.ordered) {
      std::ranges::sort(expected);
      std::ranges::sort(rows);
    }
    EXPECT_EQ(rows, expected);
    // With order_by uuid:asc, limit 2 and offset 4, only r5 comes back, yet the expected total is
    // still 5.
    EXPECT_EQ(got.total, user && c.user_total ? *c.user_total : c.total);
  }
}

}  // namespace orvane::test
