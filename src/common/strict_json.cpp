/*
 * Turns JSON text into a Node tree by driving nlohmann's SAX parser with a byte-counting iterator
 * and a stack-based handler, then decodes single nodes into C++ values with exact kind checks. The
 * iterator and the handler share one counter, so every finished node records how many bytes had
 * been read, and error positions come from the same count. error_at() turns that count into line
 * and column, and describe() supplies the value text of every decode message.
 */
#include "common/strict_json.h"

#include <nlohmann/json.hpp>

#include <iterator>
#include <limits>

namespace orvane::strict_json {
namespace {

// Counts the bytes that the parser has taken from the input, so that the
// handler below knows where each value ended.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // A pointer rather than a value, so every copy of the iterator adds to the same count.
  std::size_t* taken = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    ++*taken;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Compares positions only; the counter pointer plays no part.
  bool operator==(const CountingIterator& o) const { return p == o.p; }
};

// Each value callback builds a Node and hands it to put(), while open containers wait on stack_
// until their end callback. Returning false from any callback stops the parse, and parse() then
// reports error_ and error_offset_.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(const std::size_t* taken, std::size_t max_depth) : taken_(taken), max_depth_(max_depth) {}

  bool null() override { return put(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::Boolean;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    n.kind = Node::Kind::Integer;
    n.integer = v;
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.unsigned_value = v;
    return put(std::move(n));
  }
  bool number_float(number_float_t v, const string_t& s) override {
    Node n;
    n.kind = Node::Kind::Float;
    n.real = v;
    n.text = s;
    return put(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(v);
    return put(std::move(n));
  }
  // Binary values stop the parse without a message, so parse() falls back to its default one.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Node::Kind::Object); }
  // The name waits in the innermost open container's slot until put() receives its value; a
  // repeated name is appended again, so read_record still sees duplicates.
  bool key(string_t& k) override {
    stack_.back().second = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop nlohmann's "[json.exception...] parse error at line 1, column 2: ".
    if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
    if (what.starts_with("parse error")) {
      if (auto p = what.find(": "); p != std::string::npos) what.erase(0, p + 2);
    }
    error_ = std::move(what);
    // One less than the library's position, never below zero; parse() adds one back, so positions
    // 0 and 1 both reach error_at as offset 1.
    error_offset_ = position == 0 ? 0 : position - 1;
    return false;
  }

  std::optional<Node> root_;
  std::string error_;
  std::size_t error_offset_ = 0;

 private:
  bool open(Node::Kind kind) {
    // With max_depth 128, the 128 outer containers open and the 129th is refused, at the bytes
    // read so far.
    if (stack_.size() >= max_depth_) {
      error_ = "recursion limit exceeded";
      error_offset_ = *taken_;
      return false;
    }
    Node n;
    n.kind = kind;
    stack_.emplace_back(std::move(n), std::string{});
    return true;
  }
  bool close() {
    // The container leaves the stack before put(), so put() attaches it to the next outer
    // container or makes it the root.
    Node n = std::move(stack_.back().first);
    stack_.pop_back();
    return put(std::move(n));
  }
  bool put(Node n) {
    // The byte count when the value was reported; later errors about this value point there.
    n.end = *taken_;
    if (stack_.empty()) {
      root_ = std::move(n);
    } else if (auto& parent = stack_.back().first; parent.kind == Node::Kind::Object) {
      // Takes the key that key() stored, leaving the slot empty for the next member.
      parent.members.emplace_back(std::move(stack_.back().second), std::move(n));
    } else {
      parent.items.push_back(std::move(n));
    }
    return true;
  }

  const std::size_t* taken_;
  std::size_t max_depth_;
  std::vector<std::pair<Node, std::string>> stack_;
};

std::optional<std::string> wrong(const Node& n, std::string_view expected) {
  return "invalid type: " + describe(n) + ", expected " + std::string(expected);
}

template <class Int>
std::optional<std::string> decode_integer(const Node& n, Int& out, std::string_view name) {
  using Limits = std::numeric_limits<Int>;
  // Non-negative numbers arrive as Unsigned and meet only the upper bound: 70000 for u16 gives
  // "invalid value: integer `70000`, expected u16".
  if (n.kind == Node::Kind::Unsigned) {
    if (n.unsigned_value > static_cast<std::uint64_t>(Limits::max())) {
      return "invalid value: " + describe(n) + ", expected " + std::string(name);
    }
    out = static_cast<Int>(n.unsigned_value);
    return std::nullopt;
  }
  if (n.kind == Node::Kind::Integer) {
    // Integer holds negative numbers, so only the lower bound is checked, and an unsigned target
    // refuses them all; 1.0 for any integer type falls through to an invalid type.
    if constexpr (Limits::is_signed) {
      if (n.integer >= static_cast<std::int64_t>(Limits::min())) {
        out = static_cast<Int>(n.integer);
        return std::nullopt;
      }
    }
    return "invalid value: " + describe(n) + ", expected " + std::string(name);
  }
  return wrong(n, name);
}

}  // namespace

std::string ReadError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

ReadError error_at(std::string_view text, std::size_t offset, std::string message) {
  ReadError e{std::move(message), 1, 1};
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++e.line;
      e.column = 1;
    } else {
      ++e.column;
    }
  }
  // Point at the last byte read rather than past it.
  if (e.column > 1) --e.column;
  return e;
}

ReadResult<Node> parse(std::string_view text, std::size_t max_depth) {
  // The JSON library would skip a UTF-8 byte order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(error_at(text, 1, "expected value"));
  std::size_t taken = 0;
  TreeBuilder builder(&taken, max_depth);
  CountingIterator first{text.data(), &taken};
  CountingIterator last{text.data() + text.size(), &taken};
  bool ok = false;
  try {
    // The last argument makes the parse strict, so input left after the document is an error.
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    builder.error_ = ex.what();
  }
  if (!ok || !builder.root_) {
    // A stop without a message, such as a binary value, is reported as end of input.
    if (builder.error_.empty()) builder.error_ = "unexpected end of input";
    return std::unexpected(error_at(text, builder.error_offset_ + 1, builder.error_));
  }
  return std::move(*builder.root_);
}

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Boolean: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Integer: return "integer `" + std::to_string(n.integer) + "`";
    case Node::Kind::Unsigned: return "integer `" + std::to_string(n.unsigned_value) + "`";
    case Node::Kind::Float: return "floating point `" + n.text + "`";
    // Dumping quotes and escapes the text; the replace handler substitutes invalid UTF-8 instead
    // of throwing.
    case Node::Kind::String: return "string " + nlohmann::json(n.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

// Kinds are never converted: a number where a string is wanted is refused.
std::optional<std::string> decode(const Node& n, std::string& out) {
  if (n.kind != Node::Kind::String) return wrong(n, "a string");
  out = n.text;
  return std::nullopt;
}

std::optional<std::string> decode(const Node& n, bool& out) {
  if (n.kind != Node::Kind::Boolean) return wrong(n, "a boolean");
  out = n.boolean;
  return std::nullopt;
}

std::optional<std::string> decode(const Node& n, std::uint16_t& out) { return decode_integer(n, out, "u16"); }
std::optional<std::string> decode(const Node& n, std::int32_t& out) { return decode_integer(n, out, "i32"); }
std::optional<std::string> decode(const Node& n, std::uint32_t& out) { return decode_integer(n, out, "u32"); }
std::optional<std::string> decode(const Node& n, std::uint64_t& out) { return decode_integer(n, out, "u64"); }
std::optional<std::string> decode(const Node& n, std::int64_t& out) { return decode_integer(n, out, "i64"); }

std::optional<std::string> decode(const Node& n, DateTime& out) {
  if (n.kind != Node::Kind::String) return wrong(n, "a formatted date and time string");
  auto t = parse_request_datetime(n.text);
  if (!t) return t.error().message;
  out = *t;
  return std::nullopt;
}

std::optional<std::string> decode(const Node& n, std::vector<std::string>& out) {
  if (n.kind != Node::Kind::Array) return wrong(n, "a sequence");
  // Cleared first; at a non-string item its message is returned and out keeps the items decoded
  // before it.
  out.clear();
  for (const Node& item : n.items) {
    std::string s;
    if (auto why = decode(item, s)) return why;
    out.push_back(std::move(s));
  }
  return std::nullopt;
}

}  // namespace orvane::strict_json
