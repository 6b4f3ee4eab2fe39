// Files of the home directory, as the handlers name and test them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "utility/handlers.h"

namespace orvane::utility::handlers {

// Files in the home directory are joined as text with "/", whatever
// separators the home directory holds.
inline std::filesystem::path home_file(const ConfigPaths& paths, std::string_view name) {
  return paths.home_directory + "/" + std::string(name);
}

// Whether the file system gives metadata for the path (links followed).
inline bool has_metadata(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace orvane::utility::handlers
