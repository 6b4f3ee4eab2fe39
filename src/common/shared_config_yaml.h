// The YAML reading shared by the typed reads and the rewrite of the shared
// configuration file (shared_config.h): loading one document, locating errors,
// recovering null words as written, and the kinds of plain scalars.
// Internal to the configuration code.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::config::yaml_reading {

// The text without a leading UTF-8 byte order mark.
std::string_view without_bom(std::string_view text);
// `message` after the dotted key path (when there is one), with the line and
// column of `mark` when known.
std::string located(std::string_view path, const YAML::Mark& mark, std::string_view message);
// Exactly one document (none counts as an empty one, a null node).
Result<YAML::Node> load_document(std::string_view text);

// The source text from where the node's value is written (after its anchor
// and tag properties) to the end; empty when the node is not from the source.
std::string_view written_value(const YAML::Node& node, std::string_view source);
// The YAML reader turns empty values and the words null, Null, NULL and ~
// into null nodes; the word written is recovered from the source text so that
// a text value keeps it. Empty when the value was empty (or is not from the
// source).
std::string_view null_text(const YAML::Node& node, std::string_view source);

struct Integer {
  bool negative = false;
  bool overflow = false;  // beyond 64 bits
  std::uint64_t magnitude = 0;
  std::string written;  // digits as written, for values beyond 64 bits

  std::string display() const;
};

// A plain scalar read as an integer: decimal digits (no leading zero), or the
// 0x, 0o and 0b forms, optionally signed.
std::optional<Integer> parse_integer(std::string_view text);
bool is_plain(const YAML::Node& node);
bool is_boolean(std::string_view text);
bool is_float(const std::string& text);
// The text in double quotes, with quotes, backslashes and line ends escaped.
std::string quoted_text(std::string_view text);
// What a value is, for "invalid type: {}, expected {}".
std::string describe(const YAML::Node& node);

}  // namespace orvane::config::yaml_reading
