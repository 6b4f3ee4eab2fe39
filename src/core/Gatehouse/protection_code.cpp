/*
 * Keeps one enrollment code in force and lets request checks compare against it. At construction
 * the manager takes a still-valid code from the `ProtectionCode` section of the YAML configuration
 * file, or generates a new code and writes it there through persist. current_code replaces a
 * missing or expired code under the mutex, regenerate replaces it at once, and verify compares a
 * presented text with the result of current_code in constant time. check_protection_code turns
 * those outcomes into 500 or 401 errors. A failed write never removes the code held in memory, and
 * parse_rfc3339 reads GeneratedAt back as UTC.
 */
#include "Gatehouse/protection_code.h"

#include <yaml-cpp/yaml.h>

#include <regex>

#include "common/crypto.h"
#include "common/shared_config.h"

namespace orvane::gatehouse {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True only when all `count` characters starting at `pos` exist and are ASCII digits; a range that
// runs past the end gives false instead of reading out of bounds.
bool digits_at(std::string_view t, std::size_t pos, std::size_t count) {
  if (pos + count > t.size()) return false;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(t[i])) return false;
  }
  return true;
}

// Whether a scalar of the configuration tree is a YAML string: quoted, tagged
// as text, or a plain scalar that reads as no null, boolean or number.
bool is_yaml_string(const YAML::Node& node) {
  if (!node.IsScalar()) return false;
  const std::string& tag = node.Tag();
  // An explicit string tag, or the non-specific "!" that yaml-cpp gives quoted scalars, makes the
  // scalar text even if it looks like a number; any other core tag such as !!int means it is not
  // text.
  if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "!!str") return true;
  if (tag.starts_with("tag:yaml.org,2002:") || tag.starts_with("!!")) return false;
  // An untagged plain scalar counts as text unless the whole of it matches a core-schema null,
  // boolean, integer (decimal, 0x, 0o or 0b) or float, including the infinities and NaN. For
  // example "123" and "true" are rejected and "v123" is text. The regex is static, so it is built
  // only once.
  static const std::regex non_text(
      R"(true|True|TRUE|false|False|FALSE|null|Null|NULL|~|)"
      R"([-+]?(0x[0-9a-fA-F]+|0o[0-7]+|0b[01]+|[0-9]+)|)"
      R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|)"
      R"([-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  return !std::regex_match(node.Scalar(), non_text);
}

// The raw values of the two keys, before the constructor checks the code for emptiness and the
// time for age.
struct StoredCode {
  std::string code;
  DateTime generated_at;
};

// The code and time held by the file, when it holds both in usable form.
std::optional<StoredCode> read_stored_code(const std::string& config_path) {
  // The same reading as a rewrite's: a file that a rewrite could not take
  // (not UTF-8, several documents, a key given twice) holds no usable code.
  auto text = config::read_config_text(config_path);
  // A file that is missing or cannot be read gives no stored code, so the constructor generates
  // one.
  if (!text) return std::nullopt;
  try {
    auto root = config::parse_config_tree(*text);
    if (!root || !root->IsMap()) return std::nullopt;
    const YAML::Node section = (*root)["ProtectionCode"];
    if (!section || !section.IsMap()) return std::nullopt;
    const YAML::Node code = section["Code"];
    const YAML::Node generated_at = section["GeneratedAt"];
    // Both keys must be YAML strings, so an unquoted all-digit code is not taken. An unquoted
    // timestamp still passes, because the regex above does not match it.
    if (!code || !generated_at || !is_yaml_string(code) || !is_yaml_string(generated_at)) return std::nullopt;
    auto time = parse_rfc3339(generated_at.Scalar());
    if (!time) return std::nullopt;
    // An empty code passes here; the constructor treats it as no code.
    return StoredCode{code.Scalar(), *time};
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

}  // namespace

Result<std::string> generate_code() {
  return crypto::random_from_alphabet(ENROLLMENT_CODE_ALPHABET, ENROLLMENT_CODE_LENGTH);
}

bool code_expired(const DateTime& generated_at, const DateTime& now) {
  // The code lives until exactly generated_at plus the maximum age, with the same nanoseconds. For
  // example, a code generated at second 1000 with nanos 5 expires only once now is later than
  // {605800, 5}; at that instant itself it is still valid.
  return now > DateTime{generated_at.seconds + ENROLLMENT_CODE_MAX_AGE, generated_at.nanos};
}

std::optional<DateTime> parse_rfc3339(std::string_view text) {
  // date "T" time, exactly: YYYY-MM-DD, HH:MM:SS, then an optional fraction.
  if (!digits_at(text, 0, 4) || text.size() < 20 || text[4] != '-' || !digits_at(text, 5, 2) || text[7] != '-' ||
      !digits_at(text, 8, 2) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits_at(text, 11, 2) ||
      text[13] != ':' || !digits_at(text, 14, 2) || text[16] != ':' || !digits_at(text, 17, 2)) {
    // Reached when the text is shorter than 20 characters (19 for the date and time plus at least
    // one for the zone) or a fixed position holds the wrong character; the separator may be T, t
    // or a space.
    return std::nullopt;
  }
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t first = ++pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    // A dot must be followed by at least one digit, so "…12:00:00.Z" is rejected.
    if (pos == first) return std::nullopt;
  }
  std::int64_t offset = 0;
  const std::string_view zone = text.substr(pos);
  // Z or z leaves the offset at 0; anything after the fraction other than this or ±HH:MM is
  // rejected.
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits_at(zone, 1, 2) && zone[3] == ':' &&
             digits_at(zone, 4, 2)) {
    const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    const int minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
    if (hours > 23 || minutes > 59) return std::nullopt;
    // The offset is in seconds: "+02:00" gives 7200 and "-05:30" gives -19800.
    offset = (zone[0] == '+' ? 1 : -1) * (hours * 3600 + minutes * 60);
  } else {
    return std::nullopt;
  }
  // The clock reading as written; the offset then takes it to UTC.
  std::string clock(text.substr(0, pos));
  // The separator is set to 'T' whatever was written. The clock text, including any fraction, is
  // then handed to parse_stored, and a text it rejects gives nullopt.
  clock[10] = 'T';
  auto local = parse_stored(clock);
  if (!local) return std::nullopt;
  // Subtracting the offset moves local time to UTC: 12:00:00+02:00 becomes 10:00:00.
  local->seconds -= offset;
  return local;
}

Status persist(const std::filesystem::path& config_path, std::string_view code, const DateTime& generated_at) {
  YAML::Node mapping(YAML::NodeType::Map);
  // The code goes through config::text_value, and the time through format_rfc3339 as well;
  // parse_rfc3339 reads that form back when read_stored_code loads the file.
  mapping["Code"] = config::text_value(code);
  mapping["GeneratedAt"] = config::text_value(format_rfc3339(generated_at));
  return config::rewrite_config(config_path, {config::ConfigChange{"ProtectionCode", std::nullopt, mapping}});
}

ProtectionCodeManager::ProtectionCodeManager(std::string config_path, Clock clock)
    : config_path_(std::move(config_path)), clock_(std::move(clock)) {
  const DateTime now = clock_();
  auto stored = read_stored_code(config_path_);
  // An empty, expired or unreadable stored code falls through to generating a new one, which is
  // also written to the file.
  if (stored && !stored->code.empty() && !code_expired(stored->generated_at, now)) {
    state_ = State{std::move(stored->code), stored->generated_at};
    return;
  }
  (void)replace_locked(now);  // the first call that needs a code tries again
}

ProtectionCodeManager::ProtectionCodeManager(ProtectionCodeManager&& other) noexcept
    : config_path_(std::move(other.config_path_)), clock_(std::move(other.clock_)) {
  // Only the other manager's state is read under its lock. The mutex itself is not moved, so the
  // new object starts with a fresh, unlocked mutex.
  std::lock_guard lock(other.mutex_);
  state_ = std::move(other.state_);
}

Status ProtectionCodeManager::replace_locked(const DateTime& now) {
  auto code = generate_code();
  // On failure state_ is left untouched, so a previous code stays in force; this is what
  // regenerate relies on.
  if (!code) return std::unexpected(code.error());
  state_ = State{std::move(*code), now};
  (void)persist(config_path_, state_.code, state_.generated_at);  // the code stays in force either way
  return {};
}

Result<std::string> ProtectionCodeManager::current_code() {
  std::lock_guard lock(mutex_);
  // An empty code means the constructor or an earlier call could not generate one, so each call
  // tries again.
  if (state_.code.empty() || code_expired(state_.generated_at, clock_())) {
    if (auto replaced = replace_locked(clock_()); !replaced) return std::unexpected(replaced.error());
  }
  return state_.code;
}

Result<std::string> ProtectionCodeManager::regenerate() {
  std::lock_guard lock(mutex_);
  if (auto replaced = replace_locked(clock_()); !replaced) return std::unexpected(replaced.error());
  return state_.code;
}

DateTime ProtectionCodeManager::generated_at() const {
  std::lock_guard lock(mutex_);
  return state_.generated_at;
}

bool ProtectionCodeManager::verify(std::string_view presented) {
  // If no code can be produced, verify answers false instead of failing. Any rotation happens
  // inside current_code, so the comparison is made against the code after rotation.
  auto code = current_code();
  return code && crypto::constant_time_equals(presented, *code);
}

AuthResult<void> check_protection_code(ProtectionCodeManager* manager, std::optional<std::string_view> header) {
  // A null manager is a server-side condition, so it gives 500 rather than 401.
  if (manager == nullptr) return std::unexpected(AuthError{500, std::string(PROTECTION_CODE_MANAGER_UNAVAILABLE)});
  // An empty value and one that is not header text are rejected the same way as an absent header.
  if (!header || header->empty() || !is_header_text(*header)) {
    return std::unexpected(AuthError{401, "X-Protection-Code header is required"});
  }
  if (!manager->verify(*header)) return std::unexpected(AuthError{401, "Invalid X-Protection-Code"});
  return {};
}

}  // namespace orvane::gatehouse
