/*
 * Reads a file's whole contents into a string, reporting open and read failures by their errno
 * text.
 */
#include "common/file_read.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace orvane {

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::strerror(errno));
  std::error_code kind_error;
  // Opening a directory for reading can succeed, so it is checked here to fail with a clear
  // message.
  if (std::filesystem::is_directory(path, kind_error)) return fail(std::strerror(EISDIR));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return fail(std::strerror(errno));
  return std::move(buffer).str();
}

}  // namespace orvane
