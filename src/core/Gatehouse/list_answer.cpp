#include "Gatehouse/list_answer.h"

#include <array>

#include "common/utf8.h"

namespace orvane::gatehouse::list_writer {

namespace {

// The bytes that are not copied as they are: those the writer escapes, and
// those beyond ASCII, which call for the UTF-8 check.
constexpr auto SPECIAL = [] {
  std::array<bool, 256> special{};
  for (int c = 0; c < 256; ++c) special[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return special;
}();

}  // namespace

void append_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out += '"';
  std::size_t plain = 0;  // start of the bytes not yet copied
  bool checked = false;   // whether the text was found to be valid UTF-8
  const std::size_t n = text.size();
  for (std::size_t i = 0;; ++i) {
    while (i < n && !SPECIAL[static_cast<unsigned char>(text[i])]) ++i;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Only a text beyond ASCII needs the check; invalid text is written
      // as the generic writer replaces it.
      if (!checked && !is_valid_utf8(text)) {
        out.resize(start);
        out += dump(nlohmann::json(std::string(text)));
        return;
      }
      checked = true;
      continue;
    }
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
    }
  }
  out.append(text.data() + plain, n - plain);
  out += '"';
}

}  // namespace orvane::gatehouse::list_writer
