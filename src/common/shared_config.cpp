/*
 * Turns the shared YAML configuration text into the typed records of three programs. Each
 * parse_*_config builds, for its own OrvaneConfig, a list of Field entries whose reader closures
 * hold references into that config and into the TypedReader. TypedReader::record then walks a
 * parsed mapping, hands each known key's value to its closure and finally checks the required
 * keys. parse_config keeps the reader, the config and the field lists in one scope and returns the
 * config only after the walk, so no closure outlives what it points to. The read_* functions add
 * file reading and UTF-8 validation in front of the same parse.
 */
#include "common/shared_config.h"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "common/file_read.h"
#include "common/shared_config_yaml.h"
#include "common/utf8.h"

namespace orvane::config {

using namespace yaml_reading;

// A read failure passes through unchanged; only text that was read is checked, so an unreadable
// file gives the file system's message rather than the UTF-8 one.
Result<std::string> read_config_text(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (text && !is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return text;
}

namespace {

// ---------------------------------------------------------------------------
// Typed reading

template <class T>
constexpr bool is_optional = false;
// Lets scalar() decide at compile time whether a null value leaves its target not set.
template <class T>
constexpr bool is_optional<std::optional<T>> = true;

using FieldReader = std::function<Status(const YAML::Node& value, const std::string& path)>;

// `name` is compared exactly with the key text, `required` is checked only after all entries are
// read, and `read` gets the value node plus the dotted path used in its error texts.
struct Field {
  std::string_view name;
  bool required;
  FieldReader read;
};

class TypedReader {
 public:
  explicit TypedReader(std::string_view source) : source_(source) {}

  // located puts the dotted path in front of the message and the node's line and column after it.
  std::unexpected<Error> error(std::string_view path, const YAML::Node& at, std::string_view message) const {
    return fail(located(path, at.Mark(), message));
  }

  // A mapping read into a record; an empty value counts as an empty mapping.
  Status record(const YAML::Node& node, const std::string& path, std::string_view name,
                const std::vector<Field>& fields) const {
    // A null section passes as an empty mapping only when nothing is written for it (`Directory:`
    // alone); a written null such as `~` fails as a unit value.
    if (node.IsNull()) {
      if (!null_text(node, source_).empty()) {
        return error(path, node, fmt::format("invalid type: unit value, expected {}", name));
      }
    } else if (!node.IsMap()) {
      return error(path, node, fmt::format("invalid type: {}, expected {}", describe(node), name));
    }
    // Kept parallel to `fields`; it serves both the duplicate check and the later missing-field
    // check.
    std::vector<bool> seen(fields.size(), false);
    if (node.IsMap()) {
      // By value: a yaml-cpp map entry is a temporary proxy.
      for (const auto entry : node) {
        const YAML::Node key = entry.first;
        // Mapping or sequence keys are refused; scalar and null keys are matched by their text.
        if (key.IsMap() || key.IsSequence()) {
          return error(path, key, fmt::format("invalid type: {}, expected field identifier", describe(key)));
        }
        std::string key_text = key.IsNull() ? std::string(null_text(key, source_)) : key.Scalar();
        std::size_t index = 0;
        while (index < fields.size() && fields[index].name != key_text) ++index;
        // Unknown keys are skipped without looking at their value, so any value is accepted there,
        // and they are not checked for duplicates.
        if (index == fields.size()) continue;
        if (seen[index]) return error(path, key, fmt::format("duplicate field `{}`", key_text));
        seen[index] = true;
        // With path "Frontend" and key "PortNumber" this gives "Frontend.PortNumber"; at the root
        // the path is empty, so the key stands alone.
        std::string child = path.empty() ? key_text : fmt::format("{}.{}", path, key_text);
        // The first failing field ends the walk, so no missing-field error is reported after it.
        if (auto status = fields[index].read(entry.second, child); !status) return status;
      }
    }
    // Only the first missing required field in declaration order is reported, located at the
    // mapping itself.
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
    // Any null, written or not, leaves `out` not set here, so record's empty-section rule never
    // applies to optional sections.
    return {key, false, [this, name, &out, fill](const YAML::Node& value, const std::string& path) -> Status {
              if (value.IsNull()) return {};
              out.emplace();
              // `fill` gets the freshly emplaced record, so the nested fields write into `*out`.
              return record(value, path, name, fill(*out));
            }};
  }

  Field required_record(std::string_view key, std::string_view name, std::vector<Field> fields) const {
    // The nested field list is moved into the closure and lives as long as this Field.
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
    // A missing key keeps the default, but a present null still fails: a null node is not a scalar
    // to read_unsigned.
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
              // Only optional targets treat null as not given; a plain string target gets the
              // null's written text from read_text_value.
              if constexpr (is_optional<T>) {
                if (value.IsNull()) return {};
              }
              auto got = (this->*read)(value, path);
              if (!got) return std::unexpected(got.error());
              // `out` changes only after a successful conversion, so a failure leaves the default
              // in place.
              out = std::move(*got);
              return {};
            }};
  }

  Result<std::string> read_text_value(const YAML::Node& value, const std::string& path) const {
    // A null reads as its text in the source: `Index:` gives an empty string.
    if (value.IsNull()) return std::string(null_text(value, source_));
    if (!value.IsScalar()) {
      return error(path, value, fmt::format("invalid type: {}, expected a string", describe(value)));
    }
    return value.Scalar();
  }

  template <class T>
  Result<T> read_unsigned(const YAML::Node& value, const std::string& path) const {
    // For an unsigned type, digits is its bit width: std::uint16_t gives 16, so errors say
    // "expected u16".
    constexpr int bits = std::numeric_limits<T>::digits;
    const std::string expected = fmt::format("u{}", bits);
    std::optional<Integer> integer;
    // is_plain excludes quoted scalars, so a quoted "8443" is a type error rather than a number.
    if (value.IsScalar() && is_plain(value)) integer = parse_integer(value.Scalar());
    if (!integer) {
      return error(path, value, fmt::format("invalid type: {}, expected {}", describe(value), expected));
    }
    // "-0" is accepted as 0; 70000 for a u16 exceeds 65535 and fails as an invalid value showing
    // the integer as written.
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
  // The same BOM-stripped text goes to the loader and the reader, so node marks and null_text
  // refer to one text.
  std::string_view source = without_bom(yaml);
  auto root = load_document(source);
  if (!root) return std::unexpected(root.error());
  TypedReader reader(source);
  Config config;
  // The root has an empty path; the name appears only in type errors about the root.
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

}  // namespace

// ---------------------------------------------------------------------------
// Typed records

namespace {

// Shared by all three programs; HomeDirectory is required in each.
Field directory_section(const TypedReader& r, supervisor::DirectoryConfig& directory) {
  return r.required_record("Directory", "struct DirectoryConfig", {r.text("HomeDirectory", directory.HomeDirectory)});
}

// The keys of `Frontend` that the supervisor and the authorization server both require.
template <class Frontend>
std::vector<Field> frontend_fields(const TypedReader& r, Frontend& frontend) {
  // The caller adds or removes nothing here; the supervisor appends its own key afterwards.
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
          // Passed as not required, so a missing key keeps the record's default of 30 minutes.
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
                            // Generations may be missing inside a present section and then keeps
                            // 4.
                            return std::vector<Field>{
                                r.unsigned_integer("Generations", rotation.Generations, false)};
                          }),
    };
  });
}

// LogStorage, LogRotation and PasskeepPortNumber are not listed here, so in this program they are
// skipped as unknown keys.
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

// The whole Frontend section and each of its keys are optional, so an empty `Frontend:` sets the
// section with every member not set.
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
  // Passes the parser as a function pointer; the config type is deduced from its return type.
  return read_config(path, &parse_supervisor_config);
}

Result<gatehouse::OrvaneConfig> read_gatehouse_config(const std::filesystem::path& path) {
  return read_config(path, &parse_gatehouse_config);
}

Result<utility::OrvaneConfig> read_utility_config(const std::filesystem::path& path) {
  return read_config(path, &parse_utility_config);
}

}  // namespace orvane::config
