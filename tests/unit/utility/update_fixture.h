// A fixture for updater tests against the update server stand-in: a data
// folder of their own, a copy of a program to set aside, and an installer
// stand-in whose exit code and behaviour the test chooses.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "support/paths.h"
#include "support/update_server.h"
#include "utility/updater.h"

namespace orvane::utility::updater {

class UpdateFixture : public ::testing::Test {
 public:
  static constexpr const char* MANIFEST_PATH = test::UpdateServerStandIn::MANIFEST_PATH;
  static constexpr const char* PACKAGE_PATH = test::UpdateServerStandIn::PACKAGE_PATH;

 protected:

  void SetUp() override {
    server_ = std::make_unique<test::UpdateServerStandIn>();
    server_->export_environment();
    ::setenv("ProgramData", data_.path().c_str(), 1);
    std::filesystem::create_directories(bin_.path());
    program_ = bin_.path() / "orvane_center_utility";
    std::filesystem::copy_file(test::fakes_dir() / "fake_child", program_);
    original_program_ = test::read_file(program_);
    set_installer(0);
  }

  void TearDown() override {
    for (const char* name : {"ORVANE_UPDATE_CONNECT_TO", "ORVANE_UPDATE_CAINFO", "ProgramData",
                             "ORVANE_INSTALLER_PROGRAM"}) {
      ::unsetenv(name);
    }
  }

  // An updater that sets aside the program copy, with short transfer limits.
  UpdaterOptions options(std::chrono::milliseconds stall = std::chrono::seconds(10)) const {
    return UpdaterOptions{.manifest_time_limit = std::chrono::seconds(10), .stall_limit = stall, .program = program_};
  }

  // Publishes `version` with `package` as this platform's installer; the
  // manifest's digest and size are the package's unless given.
  void publish(const std::string& version, const std::string& package, std::optional<std::string> sha256 = {},
               std::optional<std::uint64_t> size = {}, bool security = false,
               std::optional<std::string> notes = {}) {
    server_->publish(version, package, std::move(sha256), size, security, std::move(notes));
  }

  // The installer stand-in (see test::write_installer_stand_in) in the program's folder.
  void set_installer(int code, bool writes_program = false, bool waits = false, bool removes_program = false) {
    auto script = test::write_installer_stand_in(bin_.path(), program_, {code, writes_program, waits, removes_program});
    ::setenv("ORVANE_INSTALLER_PROGRAM", script.c_str(), 1);
  }
  void release_installer() { test::write_file(bin_.path() / "release", ""); }
  std::string installer_args() const {
    auto path = bin_.path() / "installer-args";
    return std::filesystem::exists(path) ? test::read_file(path) : "";
  }

  std::filesystem::path download_dir() const { return data_.path() / "Orvane Center" / "updates"; }
  // The files in the download folder.
  std::vector<std::string> downloads() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(download_dir())) return out;
    for (const auto& entry : std::filesystem::directory_iterator(download_dir())) {
      out.push_back(entry.path().filename().string());
    }
    return out;
  }
  // The files beside the program other than the program and the installer's.
  std::vector<std::string> set_aside_files() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(bin_.path())) {
      auto name = entry.path().filename().string();
      if (name.starts_with("orvane_center_utility.")) out.push_back(name);
    }
    return out;
  }

  // A package of several chunks.
  static std::string package_bytes(std::size_t size = 200'000) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
    return out;
  }

  std::unique_ptr<test::UpdateServerStandIn> server_;
  test::TempDir data_;
  test::TempDir bin_;
  std::filesystem::path program_;
  std::string original_program_;
};

}  // namespace orvane::utility::updater
