// The shared configuration file `orvane-center.yaml`: the typed records each
// program reads from it, and the rewrite of single settings.
//
// Reading rules common to all readers: one YAML document whose root is a
// mapping of sections; keys are compared exactly; unknown keys are skipped
// whatever their value; a known key given twice fails ("duplicate field `X`");
// the first required key missing in declaration order fails ("missing field
// `X`"). Text values take any scalar as written; integers are unquoted
// decimal (optionally with '+'), 0x, 0o or 0b numbers that fit their width.
// Error texts name the dotted key path and, where known, the line and column:
//   "Frontend.PortNumber: invalid value: integer `70000`, expected u16 at line 5 column 15"
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::config {

// The supervisor service's view of the file.
namespace supervisor {
struct DirectoryConfig {
  std::string HomeDirectory;
};
struct FrontendConfig {
  std::string ServerCertificatePath;
  std::string ServerPrivateKeyPath;
  std::uint16_t PortNumber = 0;
  std::uint64_t accessTokenExpireMinutes = 30;
};
struct BackendConfig {
  std::uint16_t LogStoragePortNumber = 0;
  std::uint16_t GatehousePortNumber = 0;
  std::uint16_t PasskeepPortNumber = 0;
};
struct LogStorageConfig {
  std::string ConfigFilePath;
  std::string DataFolder;
  std::string Index;
  std::optional<std::uint32_t> RetentionPeriodDays;
};
struct GatehouseConfig {
  std::string DatabaseFilePath;
};
struct LogRotationConfig {
  std::uint32_t Generations = 4;
};
struct OrvaneConfig {
  DirectoryConfig Directory;
  FrontendConfig Frontend;
  BackendConfig Backend;
  LogStorageConfig LogStorage;
  GatehouseConfig Gatehouse;
  // Not set when the section is absent, empty or null: 4 generations then.
  std::optional<LogRotationConfig> LogRotation;
};
}  // namespace supervisor

// The authorization server's view of the file.
namespace gatehouse {
using DirectoryConfig = supervisor::DirectoryConfig;
struct FrontendConfig {
  std::string ServerCertificatePath;
  std::string ServerPrivateKeyPath;
  std::uint16_t PortNumber = 0;
};
struct BackendConfig {
  std::uint16_t LogStoragePortNumber = 0;
  std::uint16_t GatehousePortNumber = 0;
};
struct GatehouseYamlConfig {
  std::string DatabaseFilePath;
};
struct OrvaneConfig {
  DirectoryConfig Directory;
  FrontendConfig Frontend;
  BackendConfig Backend;
  GatehouseYamlConfig Gatehouse;
};
}  // namespace gatehouse

// The utility's view of the file.
namespace utility {
using DirectoryConfig = supervisor::DirectoryConfig;
struct FrontendConfig {
  std::optional<std::string> ServerCertificatePath;
  std::optional<std::string> ServerPrivateKeyPath;
  std::optional<std::uint16_t> PortNumber;
};
struct GatehouseConfig {
  std::string DatabaseFilePath;
};
struct OrvaneConfig {
  DirectoryConfig Directory;
  // Not set when the section is absent, empty or null.
  std::optional<FrontendConfig> Frontend;
  GatehouseConfig Gatehouse;
};
}  // namespace utility

// The whole file as UTF-8 text; the error is the file system's message or
// "stream did not contain valid UTF-8".
Result<std::string> read_config_text(const std::filesystem::path& path);

// Typed reads of the file at `path`. The error text is the file system's
// message when the file cannot be read or is not UTF-8, otherwise the YAML
// reader's message; callers wrap it in their own message.
Result<supervisor::OrvaneConfig> read_supervisor_config(const std::filesystem::path& path);
Result<gatehouse::OrvaneConfig> read_gatehouse_config(const std::filesystem::path& path);
Result<utility::OrvaneConfig> read_utility_config(const std::filesystem::path& path);

// The same reads on text already in memory (errors: the YAML reader's message).
Result<supervisor::OrvaneConfig> parse_supervisor_config(std::string_view yaml);
Result<gatehouse::OrvaneConfig> parse_gatehouse_config(std::string_view yaml);
Result<utility::OrvaneConfig> parse_utility_config(std::string_view yaml);

// The whole document as the generic tree that a rewrite works on: exactly one
// document (none gives a null node) in which no mapping holds a key twice and
// that its aliases do not expand beyond a million values (a few lines of
// aliases naming each other are refused at once, never walked out in full).
// The error is the YAML reader's message.
Result<YAML::Node> parse_config_tree(std::string_view text);

// Lenient reads of single values of that tree, for settings that fall back to
// a default when a value is not of the expected kind. A value behind a custom
// tag ("!mytag 8443") counts as the value itself. `source` is the text the tree
// was parsed from (it tells how a tagged scalar was written).
//
// The non-negative integer a scalar holds (plain decimal, 0x, 0o or 0b, within
// 64 bits); nullopt for anything else: quoted, negative, fractional, a word,
// null, a collection.
std::optional<std::uint64_t> tree_unsigned(const YAML::Node& value, std::string_view source);
// The text a string scalar holds (quoted, block, or plain and not null, a
// boolean or a number); nullopt for anything else.
std::optional<std::string> tree_text(const YAML::Node& value, std::string_view source);

// One change of a rewrite. With `key` unset the whole value of the root key
// `section` is replaced (an existing section keeps its place, a new one goes
// at the end of the root). With `key` set, `key` is set inside the mapping
// `section`: the section is created at the end of the root when missing (or
// filled when empty), an existing key keeps its place, a new key goes at the
// end of the section. A change reaches only the place it names: where an
// alias shares the section or the value with other places, they keep what
// they held.
//
// Scalars of `value` are written plainly, so numbers and words keep their
// natural kind; a scalar made by `text_value` is always written quoted and
// reads back as text whatever it holds ("0123", "true", "").
struct ConfigChange {
  std::string section;
  std::optional<std::string> key;
  YAML::Node value;
};

// A scalar that a rewrite writes as quoted text.
YAML::Node text_value(std::string_view text);

// Reads the file at `path`, applies `changes` in order and replaces the file
// with the result. Every section and key, known or not, keeps its order and
// meaning, and every scalar its kind (plain or quoted); comments, anchors and
// the layout are not kept. The file is replaced as a whole (private temporary
// file, flush, rename, same permission bits; platform/file_replace.h), so
// readers see the old or the new document, never a part, and the temporary
// files of killed rewrites do not pile up. Fails with one of
//   "Failed to read config: {}", "Failed to parse config: {}",
//   "Failed to serialize config: {}", "Failed to write config: {}"
// and then leaves the file as it was. A repeated key anywhere in the document,
// or a root or section to change that is neither a mapping nor empty, is a
// parse failure.
Status rewrite_config(const std::filesystem::path& path, const std::vector<ConfigChange>& changes);

}  // namespace orvane::config
