// Reading a whole file at once.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace orvane {

// The file's bytes. Fails with the file system's message; a directory fails
// with "Is a directory" rather than reading as an empty file.
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace orvane
