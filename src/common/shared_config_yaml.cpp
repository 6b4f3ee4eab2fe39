/*
 * Helpers for reading YAML with yaml-cpp. load_document parses text into at most one document, and
 * located formats error messages with a 1-based line and column. written_value and null_text look
 * back into the source text at a node's mark to recover how a value was spelled, so they need the
 * same text that was loaded. parse_integer, is_boolean and is_float classify plain scalars, and
 * describe combines them with quoted_text to name what a node holds in type errors.
 */
#include "common/shared_config_yaml.h"

#include <fmt/format.h>

#include <regex>
#include <vector>

namespace orvane::config::yaml_reading {

std::string_view without_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

namespace {

std::string position(const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0) return "";
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

}  // namespace

std::string located(std::string_view path, const YAML::Mark& mark, std::string_view message) {
  if (path.empty()) return fmt::format("{}{}", message, position(mark));
  return fmt::format("{}: {}{}", path, message, position(mark));
}

Result<YAML::Node> load_document(std::string_view text) {
  try {
    std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
    if (documents.size() > 1) {
      return fail("deserializing from YAML containing more than one document is not supported");
    }
    // An input that yields no document, such as empty text, becomes a Null node, so callers treat
    // it like an empty document.
    if (documents.empty()) return YAML::Node(YAML::NodeType::Null);
    return documents.front();
  } catch (const YAML::Exception& e) {
    // Parse errors carry the exception's own mark but no key path, since none is known yet.
    return fail(located("", e.mark, e.msg));
  }
}

std::string_view written_value(const YAML::Node& node, std::string_view source) {
  const YAML::Mark mark = node.Mark();
  // A mark that is null, negative or past the end of `source` means the node was not read from
  // this text, so there is nothing to look at.
  if (mark.is_null() || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= source.size()) return "";
  std::string_view rest = source.substr(static_cast<std::size_t>(mark.pos));
  auto skip_blanks = [&] {
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
  };
  // Anchors and tags are each skipped up to the next blank or line end, then the blanks after
  // them, repeatedly: "&a !!str x" leaves "x".
  while (!rest.empty() && (rest[0] == '&' || rest[0] == '!')) {
    while (!rest.empty() && rest[0] != ' ' && rest[0] != '\t' && rest[0] != '\n' && rest[0] != '\r') {
      rest.remove_prefix(1);
    }
    skip_blanks();
  }
  return rest;
}

std::string_view null_text(const YAML::Node& node, std::string_view source) {
  std::string_view rest = written_value(node, source);
  for (std::string_view word : {"null", "Null", "NULL", "~"}) {
    if (!rest.starts_with(word)) continue;
    std::string_view after = rest.substr(word.size());
    // The word must end at a blank, a line end or a flow separator, so "nullable" or "nulls" is
    // not a null word.
    if (!after.empty() && std::string_view(" \t\r\n,]}").find(after[0]) == std::string_view::npos) return "";
    // An empty value's position is that of the next token: a key named like
    // a null word is not the value.
    std::size_t next = after.find_first_not_of(" \t");
    // For example, "null: 1" after an empty value is the next key, not this value, while "~  #
    // note" still yields "~".
    if (next != std::string_view::npos && after[next] == ':') return "";
    return word;
  }
  return "";
}


std::string Integer::display() const {
  // A value beyond 64 bits has a wrapped magnitude, so it is shown as written.
  if (overflow) return written;
  // A negative zero prints as "0", not "-0".
  return negative && magnitude != 0 ? fmt::format("-{}", magnitude) : fmt::format("{}", magnitude);
}

std::optional<Integer> parse_integer(std::string_view text) {
  Integer result;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    result.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // `written` is taken before the base prefix is stripped: "-0x1F" keeps "-0x1F" while display()
  // gives "-31".
  result.written = std::string(result.negative ? "-" : "") + std::string(text);
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    return std::nullopt;  // leading zeros make text
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    // This checks magnitude * base + digit > max without overflowing. Once set, the flag stays set
    // while the loop continues with a wrapping magnitude.
    if (result.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) result.overflow = true;
    result.magnitude = result.magnitude * base + digit;
  }
  return result;
}

// Only unquoted, untagged scalars carry the non-specific tag "?", so quoted text is never
// classified as a number or boolean.
bool is_plain(const YAML::Node& node) { return node.Tag() == "?"; }

bool is_boolean(std::string_view text) {
  for (std::string_view word : {"true", "True", "TRUE", "false", "False", "FALSE"}) {
    if (text == word) return true;
  }
  return false;
}

bool is_float(const std::string& text) {
  // A decimal point or an exponent makes a number a float; digits alone with a
  // leading zero are text.
  static const std::regex number(R"([-+]?(\.[0-9]+|[0-9]+\.[0-9]*)([eE][-+]?[0-9]+)?|[-+]?[0-9]+[eE][-+]?[0-9]+)");
  // A sign is accepted on infinities but not on NaN.
  static const std::regex special(R"([-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  return std::regex_match(text, number) || std::regex_match(text, special);
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // For example, a"b\c becomes "a\"b\\c".
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Integer is tried first. "1e5" fails parse_integer because 'e' is not a decimal digit, so it
// reaches is_float. Null and undefined nodes are described as a unit value.
std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: return "map";
    case YAML::NodeType::Sequence: return "sequence";
    case YAML::NodeType::Scalar: break;
    default: return "unit value";
  }
  const std::string& text = node.Scalar();
  if (is_plain(node)) {
    if (auto integer = parse_integer(text)) return fmt::format("integer `{}`", integer->display());
    if (is_boolean(text)) return fmt::format("boolean `{}`", text);
    if (is_float(text)) return fmt::format("floating point `{}`", text);
  }
  return "string " + quoted_text(text);
}

}  // namespace orvane::config::yaml_reading
