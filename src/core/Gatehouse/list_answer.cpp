#include "Gatehouse/list_answer.h"

#include "common/utf8.h"

namespace orvane::gatehouse::list_writer {

void append_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out += '"';
  std::size_t plain = 0;  // start of the bytes not yet copied
  bool checked = false;   // whether the text was found to be valid UTF-8
  for (std::size_t i = 0; i < text.size(); ++i) {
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
    if (c >= 0x20 && c != '"' && c != '\\') continue;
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
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

}  // namespace orvane::gatehouse::list_writer
