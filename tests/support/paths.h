// Locations of the build's programs and the checkout's data for tests.
#pragma once

#include <filesystem>
#include <string>

namespace orvane::test {

std::filesystem::path source_dir();
std::filesystem::path binary_dir();
// Where the stand-in programs are built.
std::filesystem::path fakes_dir();

// A fresh temporary directory removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

}  // namespace orvane::test
