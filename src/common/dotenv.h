// Optional ".env" file of process settings, read once at start-up.
#pragma once

#include <filesystem>

namespace orvane {

// Looks for a regular file ".env" in `start` and then in each parent directory
// up to the root, and reads the first one found. Each line NAME=VALUE sets NAME
// in the process environment unless NAME is already set (set variables are never
// replaced). Blank lines, "#" comment lines and an "export " prefix are allowed;
// a value may be wrapped in matching single or double quotes, and an unquoted
// value ends before a " #" comment. Reading stops at the first line that is not
// of this form; the variables of the lines before it stay set.
// A missing or unreadable file is ignored without a message.
// Call it before any other thread reads or writes the environment.
void load_dotenv(const std::filesystem::path& start);

// The same, starting from the working directory.
void load_dotenv();

}  // namespace orvane
