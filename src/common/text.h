// Small text helpers shared by the programs.
#pragma once

#include <string_view>

namespace orvane {

// Blanks as HTTP header values and cookies use them.
inline constexpr std::string_view HTTP_BLANKS = " \t";

// `text` without the leading and trailing characters found in `chars`.
std::string_view trim(std::string_view text, std::string_view chars = HTTP_BLANKS);

}  // namespace orvane
