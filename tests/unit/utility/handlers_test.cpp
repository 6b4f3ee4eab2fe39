// Licence, version and user manual routes.
#include "utility/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "handler_fixtures.h"
#include "platform/shell_open.h"
#include "support/process.h"

using namespace orvane;
using namespace orvane::utility;
using test::body_of;
using test::read_file;
using test::write_file;

namespace {

class Licence : public ::testing::Test {
 protected:
  handlers::ConfigPaths paths() const { return {(dir_ / "orvane-center.yaml").string(), dir_.path().string()}; }
  std::filesystem::path marker() const { return dir_ / ".eula_accepted"; }
  bool accepted() { return body_of(handlers::eula_status(paths()))["accepted"].get<bool>(); }

  test::TempDir dir_;
};

TEST_F(Licence, AcceptanceWritesTheTimeOfAcceptance) {
  EXPECT_EQ(handlers::eula_status(paths()).body, R"({"accepted":false})");
  auto response = handlers::eula_accept(paths());
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, R"({"success":true,"message":"EULA accepted"})");
  EXPECT_EQ(handlers::eula_status(paths()).body, R"({"accepted":true})");
  const std::string written = read_file(marker());
  EXPECT_TRUE(std::regex_match(written,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << written;
  // Accepting again records the new time.
  EXPECT_EQ(handlers::eula_accept(paths()).status, 200u);
}

TEST_F(Licence, AnyMarkerCountsAndOnlyAFileCanBeWritten) {
  write_file(marker(), "");
  EXPECT_TRUE(accepted());
  std::filesystem::remove(marker());
  std::filesystem::create_directory(marker());
  EXPECT_TRUE(accepted());
  auto response = handlers::eula_accept(paths());
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, R"({"success":false,"error":"Failed to save EULA acceptance: Is a directory"})");

  handlers::ConfigPaths missing{"", (dir_ / "absent").string()};
  EXPECT_FALSE(body_of(handlers::eula_status(missing))["accepted"].get<bool>());
  EXPECT_EQ(body_of(handlers::eula_accept(missing))["error"],
            "Failed to save EULA acceptance: No such file or directory");
}

TEST(LicenceText, HasTheAgreementInEnglishThenJapanese) {
  const std::string text(handlers::EULA_TEXT);
  ASSERT_TRUE(text.ends_with("\n"));
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 69u);
  auto line = [&](std::size_t number) { return lines[number - 1]; };  // 1-based
  auto ascii = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };

  // Blank lines exactly where the form puts them.
  std::vector<std::size_t> blanks = {2, 4, 6, 8, 10, 34, 35, 37, 38, 40, 42, 44, 46};
  for (std::size_t section = 0; section < 7; ++section) {
    blanks.push_back(13 + 3 * section);
    blanks.push_back(49 + 3 * section);
  }
  for (std::size_t n = 1; n <= 69; ++n) {
    const bool blank = std::find(blanks.begin(), blanks.end(), n) != blanks.end();
    EXPECT_EQ(line(n).empty(), blank) << "line " << n << ": " << line(n);
  }
  EXPECT_EQ(line(36), std::string(80, '='));

  // English: a title in capitals, a Japanese pointer, then English paragraphs.
  EXPECT_TRUE(ascii(line(1)));
  EXPECT_EQ(line(1), "ORVANE CENTER END USER LICENSE AGREEMENT");
  EXPECT_FALSE(ascii(line(3)));
  EXPECT_THAT(line(5), testing::HasSubstr("Orvane Center"));
  for (std::size_t section = 1; section <= 8; ++section) {
    const std::string english = line(11 + 3 * (section - 1));
    const std::string japanese = line(47 + 3 * (section - 1));
    EXPECT_TRUE(english.starts_with(std::to_string(section) + ". ")) << english;
    EXPECT_TRUE(japanese.starts_with(std::to_string(section) + ". ")) << japanese;
    EXPECT_TRUE(ascii(english) && ascii(line(12 + 3 * (section - 1))));
    EXPECT_FALSE(ascii(japanese));
  }
  // Japanese: the title and its paragraphs.
  EXPECT_FALSE(ascii(line(39)));
  EXPECT_THAT(line(41), testing::HasSubstr("Orvane Center"));

  auto response = handlers::eula_text();
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(body_of(response)["text"], text);
}

TEST(Version, ReportsThisBuild) {
  auto response = handlers::get_version();
  EXPECT_EQ(response.status, 200u);
#if defined(__x86_64__) && defined(__linux__)
  EXPECT_EQ(response.body, R"({"utility_version":"1.2.1","os":"linux","arch":"x86_64"})");
#endif
}

class Manual : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "docs");
    places_ = {dir_ / "bin" / "orvane_center_utility", dir_ / "docs" / "user_manual.html"};
    // An opener that notes which file it was asked to open. The note appears
    // whole: written beside, then renamed into place.
    const std::string note = (dir_ / "opened").string();
    write_file(dir_ / "opener",
               "#!/bin/sh\nprintf '%s' \"$1\" > \"" + note + ".tmp\" && mv \"" + note + ".tmp\" \"" + note + "\"\n");
    ::chmod((dir_ / "opener").c_str(), 0755);
    ::setenv(platform::SHELL_OPEN_PATH_VARIABLE, (dir_ / "opener").c_str(), 1);
  }
  void TearDown() override { ::unsetenv(platform::SHELL_OPEN_PATH_VARIABLE); }

  std::string opened() {
    EXPECT_TRUE(test::wait_until([&] { return std::filesystem::exists(dir_ / "opened"); }, std::chrono::seconds(10)));
    return std::filesystem::exists(dir_ / "opened") ? read_file(dir_ / "opened") : "";
  }

  test::TempDir dir_;
  handlers::ManualPlaces places_;
};

TEST_F(Manual, TheOneBesideTheProgramComesFirst) {
  write_file(dir_ / "bin" / "user_manual.html", "beside");
  write_file(dir_ / "docs" / "user_manual.html", "docs");
  EXPECT_EQ(handlers::find_manual_path(places_), dir_ / "bin" / "user_manual.html");
  auto response = handlers::open_manual(places_);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, R"({"success":true,"message":"User manual opened"})");
  EXPECT_EQ(opened(), (dir_ / "bin" / "user_manual.html").string());
}

TEST_F(Manual, FallsBackToTheDocsFolder) {
  write_file(dir_ / "docs" / "user_manual.html", "docs");
  EXPECT_EQ(handlers::find_manual_path(places_), dir_ / "docs" / "user_manual.html");
  places_.program.reset();  // program unknown: only the fallback is looked at
  EXPECT_EQ(handlers::find_manual_path(places_), dir_ / "docs" / "user_manual.html");
  EXPECT_EQ(handlers::open_manual(places_).status, 200u);
  EXPECT_EQ(opened(), (dir_ / "docs" / "user_manual.html").string());
}

TEST_F(Manual, MissingManualAndMissingOpener) {
  auto missing = handlers::open_manual(places_);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"success":false,"error":"User manual not found"})");

  write_file(dir_ / "docs" / "user_manual.html", "docs");
  ::setenv(platform::SHELL_OPEN_PATH_VARIABLE, (dir_ / "no-opener").c_str(), 1);
  auto failed = handlers::open_manual(places_);
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body,
            R"j({"success":false,"error":"Failed to open user manual: No such file or directory (os error 2)"})j");
}

}  // namespace
