/*
 * Resolves the source and build trees from the ORVANE_SOURCE_DIR and ORVANE_BINARY_DIR macros, and
 * gives tests scoped temporary directories and whole-file reads and writes that throw on failure.
 */
#include "support/paths.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace orvane::test {

std::filesystem::path source_dir() { return ORVANE_SOURCE_DIR; }
std::filesystem::path binary_dir() { return ORVANE_BINARY_DIR; }
std::filesystem::path fakes_dir() { return binary_dir() / "fakes"; }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why the writable buffer of tmpl is passed.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orvane::test
