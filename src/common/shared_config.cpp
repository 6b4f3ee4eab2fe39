#include "common/shared_config.h"
#include "common/file_read.h"
#include "common/utf8.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file_replace.h"

namespace orvane::config {
// ---------------------------------------------------------------------------
// Text and document loading

Result<std::string> read_config_text(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (text && !is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return text;
}

namespace {

std::string_view without_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

std::string position(const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0) return "";
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

std::string located(std::string_view path, const YAML::Mark& mark, std::string_view message) {
  if (path.empty()) return fmt::format("{}{}", message, position(mark));
  return fmt::format("{}: {}{}", path, message, position(mark));
}

// Exactly one document (none counts as an empty one, a null node).
Result<YAML::Node> load_document(std::string_view text) {
  try {
    std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
    if (documents.size() > 1) {
      return fail("deserializing from YAML containing more than one document is not supported");
    }
    if (documents.empty()) return YAML::Node(YAML::NodeType::Null);
    return documents.front();
  } catch (const YAML::Exception& e) {
    return fail(located("", e.mark, e.msg));
  }
}

// The YAML reader turns empty values and the words null, Null, NULL and ~
// into null nodes; the word written is recovered from the source text so that
// a text value keeps it. Empty when the value was empty (or is not from the
// source).
// The source text from where the node's value is written (after its anchor
// and tag properties) to the end; empty when the node is not from the source.
std::string_view written_value(const YAML::Node& node, std::string_view source) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null() || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= source.size()) return "";
  std::string_view rest = source.substr(static_cast<std::size_t>(mark.pos));
  auto skip_blanks = [&] {
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
  };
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
    if (!after.empty() && std::string_view(" \t\r\n,]}").find(after[0]) == std::string_view::npos) return "";
    // An empty value's position is that of the next token: a key named like
    // a null word is not the value.
    std::size_t next = after.find_first_not_of(" \t");
    if (next != std::string_view::npos && after[next] == ':') return "";
    return word;
  }
  return "";
}

// ---------------------------------------------------------------------------
// Scalar kinds

struct Integer {
  bool negative = false;
  bool overflow = false;  // beyond 64 bits
  std::uint64_t magnitude = 0;
  std::string written;  // digits as written, for values beyond 64 bits

  std::string display() const {
    if (overflow) return written;
    return negative && magnitude != 0 ? fmt::format("-{}", magnitude) : fmt::format("{}", magnitude);
  }
};

// A plain scalar read as an integer: decimal digits (no leading zero), or the
// 0x, 0o and 0b forms, optionally signed.
std::optional<Integer> parse_integer(std::string_view text) {
  Integer result;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    result.negative = text[0] == '-';
    text.remove_prefix(1);
  }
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
    if (result.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) result.overflow = true;
    result.magnitude = result.magnitude * base + digit;
  }
  return result;
}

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
  static const std::regex special(R"([-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  return std::regex_match(text, number) || std::regex_match(text, special);
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// What a value is, for "invalid type: {}, expected {}".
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

// ---------------------------------------------------------------------------
// Typed reading

template <class T>
constexpr bool is_optional = false;
template <class T>
constexpr bool is_optional<std::optional<T>> = true;

using FieldReader = std::function<Status(const YAML::Node& value, const std::string& path)>;

struct Field {
  std::string_view name;
  bool required;
  FieldReader read;
};

class TypedReader {
 public:
  explicit TypedReader(std::string_view source) : source_(source) {}

  std::unexpected<Error> error(std::string_view path, const YAML::Node& at, std::string_view message) const {
    return fail(located(path, at.Mark(), message));
  }

  // A mapping read into a record; an empty value counts as an empty mapping.
  Status record(const YAML::Node& node, const std::string& path, std::string_view name,
                const std::vector<Field>& fields) const {
    if (node.IsNull()) {
      if (!null_text(node, source_).empty()) {
        return error(path, node, fmt::format("invalid type: unit value, expected {}", name));
      }
    } else if (!node.IsMap()) {
      return error(path, node, fmt::format("invalid type: {}, expected {}", describe(node), name));
    }
    std::vector<bool> seen(fields.size(), false);
    if (node.IsMap()) {
      // By value: a yaml-cpp map entry is a temporary proxy.
      for (const auto entry : node) {
        const YAML::Node key = entry.first;
        if (key.IsMap() || key.IsSequence()) {
          return error(path, key, fmt::format("invalid type: {}, expected field identifier", describe(key)));
        }
        std::string key_text = key.IsNull() ? std::string(null_text(key, source_)) : key.Scalar();
        std::size_t index = 0;
        while (index < fields.size() && fields[index].name != key_text) ++index;
        if (index == fields.size()) continue;
        if (seen[index]) return error(path, key, fmt::format("duplicate field `{}`", key_text));
        seen[index] = true;
        std::string child = path.empty() ? key_text : fmt::format("{}.{}", path, key_text);
        if (auto status = fields[index].read(entry.second, child); !status) return status;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) {
        return error(path, node, fmt::format("missing field `{}`", fields[i].name));
      }
    }
    return {};
  }

  // Optional section: absent, empty or null leaves `out` not set.
  template <class Record, class Fill>
  Field optional_record(std::string_view key, std::string_view name, std::optional<Record>& out, Fill fill) const {
    return {key, false, [this, name, &out, fill](const YAML::Node& value, const std::string& path) -> Status {
              if (value.IsNull()) return {};
              out.emplace();
              return record(value, path, name, fill(*out));
            }};
  }

  Field required_record(std::string_view key, std::string_view name, std::vector<Field> fields) const {
    return {key, true, [this, name, fields = std::move(fields)](const YAML::Node& value, const std::string& path) {
              return record(value, path, name, fields);
            }};
  }

  Field text(std::string_view key, std::string& out) const {
    return scalar(key, true, out, &TypedReader::read_text_value);
  }

  Field optional_text(std::string_view key, std::optional<std::string>& out) const {
    return scalar(key, false, out, &TypedReader::read_text_value);
  }

  // `required` false: the key may be missing and keeps the record's default.
  template <class T>
  Field unsigned_integer(std::string_view key, T& out, bool required = true) const {
    return scalar(key, required, out, &TypedReader::read_unsigned<T>);
  }

  template <class T>
  Field optional_unsigned_integer(std::string_view key, std::optional<T>& out) const {
    return scalar(key, false, out, &TypedReader::read_unsigned<T>);
  }

 private:
  // A field whose value `read` converts into `out`. An optional `out` is left
  // not set by a null value.
  template <class T, class Value>
  Field scalar(std::string_view key, bool required, T& out,
               Result<Value> (TypedReader::*read)(const YAML::Node&, const std::string&) const) const {
    return {key, required, [this, &out, read](const YAML::Node& value, const std::string& path) -> Status {
              if constexpr (is_optional<T>) {
                if (value.IsNull()) return {};
              }
              auto got = (this->*read)(value, path);
              if (!got) return std::unexpected(got.error());
              out = std::move(*got);
              return {};
            }};
  }

  Result<std::string> read_text_value(const YAML::Node& value, const std::string& path) const {
    if (value.IsNull()) return std::string(null_text(value, source_));
    if (!value.IsScalar()) {
      return error(path, value, fmt::format("invalid type: {}, expected a string", describe(value)));
    }
    return value.Scalar();
  }

  template <class T>
  Result<T> read_unsigned(const YAML::Node& value, const std::string& path) const {
    constexpr int bits = std::numeric_limits<T>::digits;
    const std::string expected = fmt::format("u{}", bits);
    std::optional<Integer> integer;
    if (value.IsScalar() && is_plain(value)) integer = parse_integer(value.Scalar());
    if (!integer) {
      return error(path, value, fmt::format("invalid type: {}, expected {}", describe(value), expected));
    }
    if (integer->overflow || (integer->negative && integer->magnitude != 0) ||
        integer->magnitude > std::numeric_limits<T>::max()) {
      return error(path, value,
                   fmt::format("invalid value: integer `{}`, expected {}", integer->display(), expected));
    }
    return static_cast<T>(integer->magnitude);
  }

  std::string_view source_;
};

// Parses `yaml` and reads the root record described by `fields_for`.
template <class Config, class FieldsFor>
Result<Config> parse_config(std::string_view yaml, FieldsFor fields_for) {
  std::string_view source = without_bom(yaml);
  auto root = load_document(source);
  if (!root) return std::unexpected(root.error());
  TypedReader reader(source);
  Config config;
  if (auto status = reader.record(*root, "", "struct OrvaneConfig", fields_for(reader, config)); !status) {
    return std::unexpected(status.error());
  }
  return config;
}

template <class Config>
Result<Config> read_config(const std::filesystem::path& path, Result<Config> (*parse)(std::string_view)) {
  auto text = read_config_text(path);
  if (!text) return std::unexpected(text.error());
  return parse(*text);
}

// ---------------------------------------------------------------------------
// Rewriting

constexpr int MAX_DEPTH = 256;
// Most nodes a document may hold once its aliases are expanded, for the check
// and for the writer (which writes aliases out in full).
constexpr std::size_t MAX_DOCUMENT_NODES = 1'000'000;

// A value kept for each node of one parsed tree. An alias is the very node it
// names, so it finds the value stored for its anchor.
template <class T>
class PerNode {
 public:
  T* find(const YAML::Node& node) {
    auto bucket = buckets_.find(node.Mark().pos);
    if (bucket == buckets_.end()) return nullptr;
    for (auto& [known, value] : bucket->second) {
      if (known.is(node)) return &value;
    }
    return nullptr;
  }
  void set(const YAML::Node& node, T value) {
    if (T* known = find(node)) {
      *known = std::move(value);
    } else {
      buckets_[node.Mark().pos].emplace_back(node, std::move(value));
    }
  }

 private:
  // By position in the source: nodes rarely share one.
  std::unordered_map<int, std::vector<std::pair<YAML::Node, T>>> buckets_;
};

// Refuses a mapping that holds one key twice, anywhere in the document, and a
// document whose aliases expand it beyond MAX_DOCUMENT_NODES values. The
// answer is that of a walk through the expanded document, but a collection
// that was already walked at the same or a smaller depth (through another
// alias) is counted without being walked again: a few lines of aliases that
// name each other cost about as much as their own text.
class UniqueKeyCheck {
 public:
  explicit UniqueKeyCheck(std::string_view source) : source_(source) {}

  Status run(const YAML::Node& root) { return check(root, "", 0); }

 private:
  struct Walked {
    int depth = 0;
    std::size_t nodes = 0;  // values in it, itself included
  };

  Status count(std::size_t nodes) {
    visited_ += nodes;
    if (visited_ > MAX_DOCUMENT_NODES) {
      return fail(fmt::format("the document is too large: its aliases expand it beyond {} values",
                              MAX_DOCUMENT_NODES));
    }
    return {};
  }

  Status check(const YAML::Node& node, const std::string& path, int depth) {
    if (depth > MAX_DEPTH) return fail(located(path, node.Mark(), "nesting is too deep"));
    const bool collection = node.IsSequence() || node.IsMap();
    if (collection) {
      // Deeper nesting can only fail where a shallower walk passed.
      if (const Walked* walked = walked_.find(node); walked != nullptr && walked->depth >= depth) {
        return count(walked->nodes);
      }
    }
    const std::size_t before = visited_;
    if (auto counted = count(1); !counted) return counted;
    if (node.IsSequence()) {
      std::size_t index = 0;
      for (const YAML::Node& item : node) {
        std::string child = fmt::format("{}[{}]", path, index++);
        if (auto status = check(item, child, depth + 1); !status) return status;
      }
    } else if (node.IsMap()) {
      std::set<std::string> keys;
      for (const auto entry : node) {
        const YAML::Node key = entry.first;
        std::string child = path;
        if (key.IsScalar() || key.IsNull()) {
          std::string text = key.IsNull() ? std::string(null_text(key, source_)) : key.Scalar();
          if (!keys.insert(text).second) {
            return fail(located(path, key.Mark(), fmt::format("duplicate entry with key {}", quoted_text(text))));
          }
          child = path.empty() ? text : fmt::format("{}.{}", path, text);
        }
        if (auto status = check(entry.second, child, depth + 1); !status) return status;
      }
    }
    if (collection) walked_.set(node, {depth, visited_ - before});
    return {};
  }

  std::string_view source_;
  std::size_t visited_ = 0;
  PerNode<Walked> walked_;
};

class TreeWriter {
 public:
  explicit TreeWriter(std::string_view source) : source_(source) {}

  Status write(const YAML::Node& node, YAML::Emitter& out, int depth = 0) {
    if (depth > MAX_DEPTH) return fail("nesting is too deep");
    if (++written_ > MAX_DOCUMENT_NODES) return fail("document is too large");
    switch (node.Type()) {
      case YAML::NodeType::Map:
        out << YAML::BeginMap;
        for (const auto entry : node) {
          out << YAML::Key;
          if (auto status = write(entry.first, out, depth + 1); !status) return status;
          out << YAML::Value;
          if (auto status = write(entry.second, out, depth + 1); !status) return status;
        }
        out << YAML::EndMap;
        break;
      case YAML::NodeType::Sequence:
        out << YAML::BeginSeq;
        for (const YAML::Node& item : node) {
          if (auto status = write(item, out, depth + 1); !status) return status;
        }
        out << YAML::EndSeq;
        break;
      case YAML::NodeType::Scalar:
        // Plain scalars stay plain; quoted, block and explicitly tagged ones
        // are text and must stay text once written back.
        if (node.Tag() == "?" || node.Tag().empty()) {
          out << node.Scalar();
        } else {
          out << YAML::DoubleQuoted << node.Scalar();
        }
        break;
      default: {
        std::string_view word = null_text(node, source_);
        out.SetNullFormat(word == "null"   ? YAML::LowerNull
                          : word == "Null" ? YAML::CamelNull
                          : word == "NULL" ? YAML::UpperNull
                                           : YAML::TildeNull);
        out << YAML::Null;
        break;
      }
    }
    if (!out.good()) return fail(out.GetLastError());
    return {};
  }

 private:
  std::string_view source_;
  std::size_t written_ = 0;
};

Status apply_change(YAML::Node& root, const ConfigChange& change) {
  if (!change.key) {
    root[change.section] = change.value;
    return {};
  }
  YAML::Node section = root[change.section];
  if (!section.IsDefined() || section.IsNull()) {
    root[change.section] = YAML::Node(YAML::NodeType::Map);
    section = root[change.section];
  } else if (!section.IsMap()) {
    return fail(fmt::format("section `{}` is not a mapping", change.section));
  }
  section[*change.key] = change.value;
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Typed records

namespace {

Field directory_section(const TypedReader& r, supervisor::DirectoryConfig& directory) {
  return r.required_record("Directory", "struct DirectoryConfig", {r.text("HomeDirectory", directory.HomeDirectory)});
}

// The keys of `Frontend` that the supervisor and the authorization server both require.
template <class Frontend>
std::vector<Field> frontend_fields(const TypedReader& r, Frontend& frontend) {
  return {r.text("ServerCertificatePath", frontend.ServerCertificatePath),
          r.text("ServerPrivateKeyPath", frontend.ServerPrivateKeyPath),
          r.unsigned_integer("PortNumber", frontend.PortNumber)};
}

}  // namespace

Result<supervisor::OrvaneConfig> parse_supervisor_config(std::string_view yaml) {
  using namespace supervisor;
  return parse_config<OrvaneConfig>(yaml, [](const TypedReader& r, OrvaneConfig& c) {
    return std::vector<Field>{
        directory_section(r, c.Directory),
        r.required_record("Frontend", "struct FrontendConfig", [&] {
          auto fields = frontend_fields(r, c.Frontend);
          fields.push_back(r.unsigned_integer("accessTokenExpireMinutes", c.Frontend.accessTokenExpireMinutes, false));
          return fields;
        }()),
        r.required_record("Backend", "struct BackendConfig",
                          {r.unsigned_integer("LogStoragePortNumber", c.Backend.LogStoragePortNumber),
                           r.unsigned_integer("GatehousePortNumber", c.Backend.GatehousePortNumber),
                           r.unsigned_integer("PasskeepPortNumber", c.Backend.PasskeepPortNumber)}),
        r.required_record("LogStorage", "struct LogStorageConfig",
                          {r.text("ConfigFilePath", c.LogStorage.ConfigFilePath),
                           r.text("DataFolder", c.LogStorage.DataFolder), r.text("Index", c.LogStorage.Index),
                           r.optional_unsigned_integer("RetentionPeriodDays", c.LogStorage.RetentionPeriodDays)}),
        r.required_record("Gatehouse", "struct GatehouseConfig",
                          {r.text("DatabaseFilePath", c.Gatehouse.DatabaseFilePath)}),
        r.optional_record("LogRotation", "struct LogRotationConfig", c.LogRotation,
                          [&r](LogRotationConfig& rotation) {
                            return std::vector<Field>{
                                r.unsigned_integer("Generations", rotation.Generations, false)};
                          }),
    };
  });
}

Result<gatehouse::OrvaneConfig> parse_gatehouse_config(std::string_view yaml) {
  using namespace gatehouse;
  return parse_config<OrvaneConfig>(yaml, [](const TypedReader& r, OrvaneConfig& c) {
    return std::vector<Field>{
        directory_section(r, c.Directory),
        r.required_record("Frontend", "struct FrontendConfig", frontend_fields(r, c.Frontend)),
        r.required_record("Backend", "struct BackendConfig",
                          {r.unsigned_integer("LogStoragePortNumber", c.Backend.LogStoragePortNumber),
                           r.unsigned_integer("GatehousePortNumber", c.Backend.GatehousePortNumber)}),
        r.required_record("Gatehouse", "struct GatehouseYamlConfig",
                          {r.text("DatabaseFilePath", c.Gatehouse.DatabaseFilePath)}),
    };
  });
}

Result<utility::OrvaneConfig> parse_utility_config(std::string_view yaml) {
  using namespace utility;
  return parse_config<OrvaneConfig>(yaml, [](const TypedReader& r, OrvaneConfig& c) {
    return std::vector<Field>{
        directory_section(r, c.Directory),
        r.optional_record("Frontend", "struct FrontendConfig", c.Frontend,
                          [&r](FrontendConfig& frontend) {
                            return std::vector<Field>{
                                r.optional_text("ServerCertificatePath", frontend.ServerCertificatePath),
                                r.optional_text("ServerPrivateKeyPath", frontend.ServerPrivateKeyPath),
                                r.optional_unsigned_integer("PortNumber", frontend.PortNumber)};
                          }),
        r.required_record("Gatehouse", "struct GatehouseConfig",
                          {r.text("DatabaseFilePath", c.Gatehouse.DatabaseFilePath)}),
    };
  });
}

Result<supervisor::OrvaneConfig> read_supervisor_config(const std::filesystem::path& path) {
  return read_config(path, &parse_supervisor_config);
}

Result<gatehouse::OrvaneConfig> read_gatehouse_config(const std::filesystem::path& path) {
  return read_config(path, &parse_gatehouse_config);
}

Result<utility::OrvaneConfig> read_utility_config(const std::filesystem::path& path) {
  return read_config(path, &parse_utility_config);
}

// ---------------------------------------------------------------------------
// Rewrite

Result<YAML::Node> parse_config_tree(std::string_view text) {
  const std::string_view source = without_bom(text);
  auto root = load_document(source);
  if (!root) return root;
  if (auto unique = UniqueKeyCheck(source).run(*root); !unique) return std::unexpected(unique.error());
  return root;
}

namespace {

// What a scalar holds as YAML resolves it, looking through a custom tag to
// the value written behind it.
enum class ScalarKind { null, boolean, integer, floating, text };

ScalarKind scalar_kind(const YAML::Node& value, std::string_view source) {
  const std::string& tag = value.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return ScalarKind::text;
  if (tag != "?" && !tag.empty()) {
    std::string_view written = written_value(value, without_bom(source));
    if (!written.empty() && std::string_view("\"'|>").find(written[0]) != std::string_view::npos) {
      return ScalarKind::text;
    }
  }
  const std::string& text = value.Scalar();
  for (std::string_view word : {"", "~", "null", "Null", "NULL"}) {
    if (text == word) return ScalarKind::null;
  }
  if (parse_integer(text)) return ScalarKind::integer;
  if (is_boolean(text)) return ScalarKind::boolean;
  if (is_float(text)) return ScalarKind::floating;
  return ScalarKind::text;
}

}  // namespace

std::optional<std::uint64_t> tree_unsigned(const YAML::Node& value, std::string_view source) {
  if (!value.IsScalar() || scalar_kind(value, source) != ScalarKind::integer) return std::nullopt;
  auto integer = parse_integer(value.Scalar());
  if (!integer || integer->overflow || (integer->negative && integer->magnitude != 0)) return std::nullopt;
  return integer->magnitude;
}

std::optional<std::string> tree_text(const YAML::Node& value, std::string_view source) {
  if (!value.IsScalar() || scalar_kind(value, source) != ScalarKind::text) return std::nullopt;
  return value.Scalar();
}

YAML::Node text_value(std::string_view text) {
  YAML::Node node{std::string(text)};
  node.SetTag("!");
  return node;
}

Status rewrite_config(const std::filesystem::path& path, const std::vector<ConfigChange>& changes) {
  auto text = read_config_text(path);
  if (!text) return fail(fmt::format("Failed to read config: {}", text.error().message));
  std::string_view source = without_bom(*text);

  auto parse_failure = [](std::string_view message) {
    return fail(fmt::format("Failed to parse config: {}", message));
  };
  auto loaded = parse_config_tree(source);
  if (!loaded) return parse_failure(loaded.error().message);
  YAML::Node root = *loaded;
  if (root.IsNull()) {
    root = YAML::Node(YAML::NodeType::Map);
  } else if (!root.IsMap()) {
    return parse_failure(located("", root.Mark(), "the document's root is not a mapping"));
  }
  try {
    for (const ConfigChange& change : changes) {
      if (auto applied = apply_change(root, change); !applied) return parse_failure(applied.error().message);
    }
  } catch (const YAML::Exception& e) {
    return parse_failure(e.msg);
  }

  std::string output;
  try {
    YAML::Emitter out;
    if (auto written = TreeWriter(source).write(root, out); !written) {
      return fail(fmt::format("Failed to serialize config: {}", written.error().message));
    }
    output = std::string(out.c_str(), out.size());
    output += '\n';
  } catch (const YAML::Exception& e) {
    return fail(fmt::format("Failed to serialize config: {}", e.msg));
  }

  if (auto replaced = platform::replace_file_contents(path, output); !replaced) {
    return fail(fmt::format("Failed to write config: {}", replaced.error().message));
  }
  return {};
}

}  // namespace orvane::config
