// Console line forms of the authorization server: local time, then the message.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Local time as "%Y-%m-%d %H:%M:%S".
std::string local_timestamp();

// "<local time> <message>" on standard output.
void console_info(std::string_view message);

// "<local time> ERROR <message>" on standard error.
void console_error(std::string_view message);

}  // namespace orvane
