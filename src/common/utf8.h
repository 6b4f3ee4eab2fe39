#pragma once

#include <string_view>

namespace orvane {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code
// points beyond U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` without the Unicode white space (White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace orvane
