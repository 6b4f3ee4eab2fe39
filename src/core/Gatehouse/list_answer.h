// List answers written straight into one string from the record
// descriptions: {"total_count": N, "<plural>": [rows]} with the keys of the
// answer and of every row in ascending byte order, byte for byte what the
// generic JSON writer gives (dump of to_json_array), without building a tree.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Gatehouse/records.h"
#include "common/datetime.h"

namespace orvane::gatehouse {

namespace list_writer {

// A JSON string of `text` (invalid UTF-8 replaced as the generic writer does).
void append_string(std::string& out, std::string_view text);

inline void append_integer(std::string& out, std::int64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

inline void append_value(std::string& out, const std::string& v) { append_string(out, v); }
inline void append_value(std::string& out, std::int64_t v) { append_integer(out, v); }
inline void append_value(std::string& out, const std::optional<bool>& v) {
  out += !v ? "null" : *v ? "true" : "false";
}
inline void append_value(std::string& out, const std::optional<DateTime>& v) {
  if (!v) {
    out += "null";
    return;
  }
  out += '"';
  append_json_form(out, *v);
  out += '"';
}
template <class T>
void append_value(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "null";
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_string(out, *v);
  } else {
    append_integer(out, static_cast<std::int64_t>(*v));
  }
}

template <class R, std::size_t I>
void write_field(std::string& out, const R& record) {
  constexpr auto f = std::get<I>(Describe<R>::fields);
  if constexpr (f.answer == Answer::Null) {
    out += "null";
  } else {
    append_value(out, record.*(f.member));
  }
}

// The fields of R that answers carry, in ascending byte order of their names.
template <class R>
struct SortedFields {
  struct Entry {
    std::string_view name;
    std::string key;  // "\"name\":"
    void (*write)(std::string&, const R&);
  };
  std::vector<Entry> entries;

  SortedFields() {
    std::vector<std::pair<std::string_view, void (*)(std::string&, const R&)>> named;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((std::get<I>(Describe<R>::fields).answer != Answer::Never
            ? void(named.emplace_back(std::get<I>(Describe<R>::fields).name, &write_field<R, I>))
            : void()),
       ...);
    }(std::make_index_sequence<field_count<R>>{});
    std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, write] : named) entries.push_back({name, "\"" + std::string(name) + "\":", write});
  }

  static const SortedFields& get() {
    static const SortedFields fields;
    return fields;
  }
};

// A key written beside a record's fields, with its value as JSON text.
struct ExtraKey {
  std::string_view name;
  std::string value;
};

// The record as a generic object, with `extras` (in ascending byte order of
// their names, none equal to a field's name) merged in at their places.
template <class R>
void append_row(std::string& out, const R& record, std::span<const ExtraKey> extras = {}) {
  out += '{';
  bool first = true;
  auto extra = extras.begin();
  auto put_extras_before = [&](std::string_view name) {
    for (; extra != extras.end() && extra->name < name; ++extra) {
      if (!first) out += ',';
      first = false;
      append_string(out, extra->name);
      out += ':';
      out += extra->value;
    }
  };
  for (const auto& entry : SortedFields<R>::get().entries) {
    put_extras_before(entry.name);
    if (!first) out += ',';
    first = false;
    out += entry.key;
    entry.write(out, record);
  }
  put_extras_before("\xff");
  out += '}';
}

}  // namespace list_writer

// {"total_count": total, "<plural>": rows}, as compact JSON text, each row written by
// `write_row(out, row)`.
template <class R, class WriteRow>
std::string list_body(std::string_view plural, std::int64_t total, const std::vector<R>& rows, WriteRow write_row) {
  std::string out;
  out.reserve(64 + rows.size() * 320);
  auto put_rows = [&] {
    list_writer::append_string(out, plural);
    out += ":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i != 0) out += ',';
      write_row(out, rows[i]);
    }
    out += ']';
  };
  auto put_total = [&] {
    out += "\"total_count\":";
    list_writer::append_integer(out, total);
  };
  out += '{';
  if (plural < std::string_view("total_count")) {
    put_rows();
    out += ',';
    put_total();
  } else {
    put_total();
    out += ',';
    put_rows();
  }
  out += '}';
  return out;
}

// ... with the rows as generic sorted objects (append_row).
template <class R>
std::string list_body(std::string_view plural, std::int64_t total, const std::vector<R>& rows) {
  return list_body(plural, total, rows, [](std::string& out, const R& row) { list_writer::append_row(out, row); });
}

}  // namespace orvane::gatehouse
