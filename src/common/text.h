// Small text helpers shared by the programs.
#pragma once

#include <string_view>

namespace orvane {

// Blanks as HTTP header values and cookies use them.
inline constexpr std::string_view HTTP_BLANKS = " \t";
// Blanks and line ends: what surrounds a header line as it was read.
inline constexpr std::string_view BLANKS_AND_LINE_ENDS = " \t\r\n";

// `text` without the leading and trailing characters found in `chars`.
std::string_view trim(std::string_view text, std::string_view chars = HTTP_BLANKS);

// The value (0 to 15) of a hexadecimal digit of either case; -1 for any other character.
int hex_digit_value(char c);

}  // namespace orvane
