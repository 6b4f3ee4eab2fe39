/*
 * Builds SQL texts from a table name and a comma-separated column list while keeping the list's
 * layout. laid_out splits and trims the names and hands each one to a callback. The builders then
 * add the fixed text, the indentation and one "?" per column. column_names splits the same way, so
 * bind_columns binds values in the order the statement names them.
 */
#include "Gatehouse/register_statements.h"

namespace orvane::gatehouse {

namespace {

// Only spaces and line breaks count as blanks, so a tab stays part of a name.
bool is_blank(char c) { return c == ' ' || c == '\n'; }

// `columns` with each name passed through `item` and the separators kept:
// ", " stays, ",\n" becomes ",\n" and `indent` blanks.
template <class Item>
std::string laid_out(std::string_view columns, std::size_t indent, Item item) {
  std::string out;
  std::size_t at = 0;
  while (at < columns.size()) {
    std::size_t end = columns.find(',', at);
    if (end == std::string_view::npos) end = columns.size();
    std::string_view name = columns.substr(at, end - at);
    while (!name.empty() && is_blank(name.front())) name.remove_prefix(1);
    while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
    item(out, name);
    if (end == columns.size()) break;
    at = end + 1;
    // A line break right after the comma keeps the break: with indent 16, "a,\nb" becomes "a,\n",
    // then 16 blanks, then "b". Any other separator, including ",b", comes out as ", ".
    const bool breaks = at < columns.size() && columns[at] == '\n';
    out += breaks ? ",\n" + std::string(indent, ' ') : ", ";
  }
  return out;
}

}  // namespace

std::vector<std::string_view> column_names(std::string_view columns) {
  std::vector<std::string_view> names;
  laid_out(columns, 0, [&names](std::string&, std::string_view name) { names.push_back(name); });
  return names;
}

std::string insert_statement(std::string_view table, std::string_view columns) {
  std::size_t count = 0;
  const std::string names =
      laid_out(columns, 20, [&count](std::string& out, std::string_view name) { out += name, ++count; });
  std::string marks;
  for (std::size_t i = 0; i < count; ++i) marks += i == 0 ? "?" : ", ?";
  return "INSERT INTO " + std::string(table) + " (" + names + ")\n" + std::string(16, ' ') + "VALUES (" + marks + ")";
}

std::string update_statement(std::string_view table, const UpdateShape& shape, std::string_view key) {
  const std::string set = laid_out(shape.columns, 16, [](std::string& out, std::string_view name) {
    out += name;
    out += " = ?";
  });
  // NO_LINE_BREAK is tested first because its negative value cannot serve as a count of blanks.
  const std::string where =
      shape.where_indent == NO_LINE_BREAK ? std::string(" ") : "\n" + std::string(shape.where_indent, ' ');
  return "UPDATE " + std::string(table) + " " + std::string(shape.set_word) + " " + set + where + "WHERE " +
         std::string(key) + " = ?";
}

std::string set_one_statement(std::string_view table, std::string_view column, std::string_view key) {
  return update_statement(table, {.columns = column, .set_word = "SET", .where_indent = NO_LINE_BREAK}, key);
}

std::string ends_by_uuid_statement(std::size_t count) {
  // The first mark is already in the opening text, so a count of 0 or 1 gives "(?)" and a count of
  // 3 gives "(?, ?, ?)".
  std::string sql = "SELECT * FROM end WHERE uuid IN (?";
  for (std::size_t i = 1; i < count; ++i) sql += ", ?";
  return sql + ")";
}

std::string find_statement(std::string_view table, std::string_view key) {
  return "SELECT * FROM " + std::string(table) + " WHERE " + std::string(key) + " = ?";
}

}  // namespace orvane::gatehouse
