// A strict JSON reader for request bodies and token parts.
//
// parse() reads a document into a Node tree that keeps what nlohmann's DOM
// loses: repeated member names in their order, whether a number was written
// as a negative integer, a non-negative integer or with a fraction/exponent,
// and where each value ended. Nesting deeper than a limit is refused.
//
// read_record<R>() reads a described record (common/record_fields.h) from a
// body: the object form (known members by exact name, unknown members
// skipped, a known member given twice refused even when the first was null)
// or, when allowed, the array form holding every field in declared order.
// Values must have exactly the field's kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/datetime.h"
#include "common/record_fields.h"

namespace orvane::strict_json {

// Containers nested deeper than this are refused.
inline constexpr std::size_t MAX_DEPTH = 128;

struct ReadError {
  std::string message;
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based, in bytes
  // "<message> at line <line> column <column>"
  std::string text() const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

struct Node {
  enum class Kind : unsigned char { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;          // Kind::Integer (negative numbers)
  std::uint64_t unsigned_value = 0;  // Kind::Unsigned
  double real = 0;                   // Kind::Float
  std::string text;                  // Kind::String; the spelling for Kind::Float
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
  std::size_t end = 0;  // bytes of the input read when the value ended
};

// Reads one JSON document (white space around it allowed, nothing else).
ReadResult<Node> parse(std::string_view text, std::size_t max_depth = MAX_DEPTH);

// A short description of a value for messages: "null", "boolean `true`",
// "integer `5`", "floating point `8080.0`", "string \"x\"", "sequence", "map".
std::string describe(const Node& node);

// Line and column of a byte offset of `text`.
ReadError error_at(std::string_view text, std::size_t offset, std::string message);

// ---- Decoding single values by the member's type. An empty result is
// success; otherwise the message without position.

std::optional<std::string> decode(const Node& n, std::string& out);
std::optional<std::string> decode(const Node& n, bool& out);
std::optional<std::string> decode(const Node& n, std::uint16_t& out);
std::optional<std::string> decode(const Node& n, std::int32_t& out);
std::optional<std::string> decode(const Node& n, std::uint32_t& out);
std::optional<std::string> decode(const Node& n, std::uint64_t& out);
std::optional<std::string> decode(const Node& n, std::int64_t& out);
std::optional<std::string> decode(const Node& n, DateTime& out);
std::optional<std::string> decode(const Node& n, std::vector<std::string>& out);
template <class T>
std::optional<std::string> decode(const Node& n, std::optional<T>& out) {
  if (n.kind == Node::Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  T value{};
  if (auto why = decode(n, value)) return why;
  out = std::move(value);
  return std::nullopt;
}

// A member that may be absent (it then keeps T's default) but, when present,
// must hold T's kind: unlike std::optional, null is refused.
template <class T>
struct Defaulted {
  T value{};
};
template <class T>
std::optional<std::string> decode(const Node& n, Defaulted<T>& out) {
  return decode(n, out.value);
}

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_optional<Defaulted<T>> = true;

struct RecordForm {
  bool allow_array = true;  // accept the array of all fields in declared order
};

// "struct <Name>" and "struct <Name> with <N> elements".
template <class R>
std::string expecting_text() {
  return "struct " + std::string(Describe<R>::name);
}
template <class R>
std::string expecting_length_text() {
  return expecting_text<R>() + " with " + std::to_string(field_count<R>) + " elements";
}

// Reads a record from an already parsed document. `text` is the document
// (for positions). Non-optional members are required in the object form.
template <class R>
ReadResult<R> read_record(std::string_view text, const Node& root, RecordForm form = {}) {
  R out{};
  std::optional<ReadError> error;
  auto fail_at = [&](std::size_t offset, std::string message) {
    if (!error) error = error_at(text, offset, std::move(message));
    return false;
  };
  if (root.kind == Node::Kind::Object) {
    bool seen[field_count<R> + 1] = {};
    for (const auto& [name, value] : root.members) {
      bool ok = true;
      for_each_field_indexed<R>([&](const auto& f, std::size_t i) {
        if (!ok || f.name != name) return;
        if (seen[i]) {
          ok = fail_at(value.end, "duplicate field `" + std::string(f.name) + "`");
          return;
        }
        seen[i] = true;
        if (auto why = decode(value, out.*(f.member))) ok = fail_at(value.end, std::move(*why));
      });
      if (!ok) return std::unexpected(*error);
    }
    for_each_field_indexed<R>([&](const auto& f, std::size_t i) {
      using T = typename std::decay_t<decltype(f)>::Type;
      if (!seen[i] && !is_optional<T>) fail_at(root.end, "missing field `" + std::string(f.name) + "`");
    });
    if (error) return std::unexpected(*error);
    return out;
  }
  if (root.kind == Node::Kind::Array && form.allow_array) {
    const std::size_t n = root.items.size();
    if (n != field_count<R>) {
      const std::size_t at = n < field_count<R> ? root.end : root.items[field_count<R>].end;
      return std::unexpected(error_at(
          text, at, "invalid length " + std::to_string(n) + ", expected " + expecting_length_text<R>()));
    }
    for_each_field_indexed<R>([&](const auto& f, std::size_t i) {
      if (error) return;
      if (auto why = decode(root.items[i], out.*(f.member))) fail_at(root.items[i].end, std::move(*why));
    });
    if (error) return std::unexpected(*error);
    return out;
  }
  return std::unexpected(
      error_at(text, root.end, "invalid type: " + describe(root) + ", expected " + expecting_text<R>()));
}

// Parses `text` and reads a record from it.
template <class R>
ReadResult<R> read_record(std::string_view text, RecordForm form = {}) {
  auto root = parse(text);
  if (!root) return std::unexpected(root.error());
  return read_record<R>(text, *root, form);
}

}  // namespace orvane::strict_json
