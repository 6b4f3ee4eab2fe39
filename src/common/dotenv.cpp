/*
 * Finds the nearest ".env" file by walking up from a start directory, then applies it line by line
 * to the process environment. Each line is trimmed, its name checked, and its value unquoted or
 * stripped of a comment. The value is set with setenv without overwriting, and the first malformed
 * line stops reading.
 */
#include "common/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/text.h"

namespace orvane {

namespace {

// Trim set: getline already drops the newline, and "\r" covers files with CRLF line ends.
constexpr std::string_view BLANKS = " \t\r";


// Names are letters, digits, "_" and ".", not starting with a digit: "a.b" passes, while "1A" and
// "A-B" fail.
bool valid_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The value text after "=", or nothing when its quotes are unbalanced.
std::optional<std::string> read_value(std::string_view raw) {
  raw = trim(raw, BLANKS);
  if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
    char quote = raw[0];
    // The first matching quote closes the value, since there are no escapes, and only blanks or a
    // comment may follow it: "a b" # x gives a b.
    auto close = raw.find(quote, 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = trim(raw.substr(close + 1), BLANKS);
    if (!rest.empty() && rest[0] != '#') return std::nullopt;
    return std::string(raw.substr(1, close - 1));
  }
  // The loop starts at 1 because "#" begins a comment only after a blank: "a#b" stays whole and "a
  // #b" becomes "a"; a leading "#" is handled below.
  for (std::size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] == '#' && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
      raw = trim(raw.substr(0, i), BLANKS);
      break;
    }
  }
  if (!raw.empty() && raw[0] == '#') return std::string();
  return std::string(raw);
}

// Sets the variable of one line; false when the line cannot be read.
bool apply_line(std::string_view line) {
  line = trim(line, BLANKS);
  if (line.empty() || line[0] == '#') return true;
  if (line.starts_with("export ")) line = trim(line.substr(7), BLANKS);
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  std::string name(trim(line.substr(0, eq), BLANKS));
  if (!valid_name(name)) return false;
  auto value = read_value(line.substr(eq + 1));
  // setenv takes C strings, so a value holding a NUL byte would be cut short; such a line is
  // refused instead.
  if (!value || value->find('\0') != std::string::npos) return false;
  ::setenv(name.c_str(), value->c_str(), /*overwrite=*/0);
  return true;
}

std::optional<std::filesystem::path> find_file(std::filesystem::path dir) {
  std::error_code ec;
  while (true) {
    auto candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    auto parent = dir.parent_path();
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = parent;
  }
}

}  // namespace

void load_dotenv(const std::filesystem::path& start) {
  std::error_code ec;
  auto dir = std::filesystem::absolute(start, ec);
  if (ec) return;
  auto file = find_file(dir);
  if (!file) return;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return;
  std::string line;
  // Reading stops at a line that cannot be read; the lines before it count.
  while (std::getline(in, line)) {
    if (!apply_line(line)) return;
  }
}

void load_dotenv() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return;
  load_dotenv(cwd);
}

}  // namespace orvane
