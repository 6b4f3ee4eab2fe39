/*
 * Checks load_config, which reads a YAML file into a record holding the config path, the home
 * directory and the joined database path, or into an error naming the path. Parse failures begin
 * "Failed to parse config '<path>': " and read failures "Failed to read config '<path>': ". Each
 * test writes its document into a TempDir and loads it back.
 */
#include "utility/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/paths.h"

namespace orvane::utility::config {
namespace {

// DIRECTORY and GATEHOUSE together make the smallest document that loads. OTHERS holds sections
// that loading must tolerate.
const std::string DIRECTORY = "Directory:\n  HomeDirectory: /srv/orvane\n";
const std::string GATEHOUSE = "Gatehouse:\n  DatabaseFilePath: orvane-center.db\n";
const std::string OTHERS =
    "Backend:\n  GatehousePortNumber: 8081\nLogStorage:\n  RetentionPeriodDays: 90\nLogRotation:\n  Generations: 4\n"
    "ProtectionCode:\n  Code: abc\n";

TEST(UtilityConfig, DocumentsGiveTheRecordOrTheParseError) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string error;  // empty: loads; otherwise a part of the text after "Failed to parse config '<path>': "
  };
  // Unknown sections and keys are ignored, an empty or null Frontend is allowed, and a repeated
  // top-level Backend passes while a repeated HomeDirectory fails. Keys match with exact letter
  // case. PortNumber, when present, must be an unquoted integer that fits in 16 bits.
  const std::vector<Case> cases = {
      {"minimal", DIRECTORY + GATEHOUSE, ""},
      {"other programs' sections", DIRECTORY + OTHERS + GATEHOUSE, ""},
      {"Frontend without value", DIRECTORY + "Frontend:\n" + GATEHOUSE, ""},
      {"Frontend null", DIRECTORY + "Frontend: null\n" + GATEHOUSE, ""},
      {"Frontend keys of others skipped",
       DIRECTORY + "Frontend:\n  PortNumber: 443\n  accessTokenExpireMinutes: 30\n  LoginAllowedSourceIps: [1.2.3.4]\n" +
           GATEHOUSE,
       ""},
      {"two Backend sections", DIRECTORY + "Backend: 1\nBackend: 2\n" + GATEHOUSE, ""},
      {"empty document", "", "missing field `Directory`"},
      {"Directory missing before Gatehouse", "Frontend: {}\n", "missing field `Directory`"},
      {"Gatehouse missing", DIRECTORY, "missing field `Gatehouse`"},
      {"Directory without value", "Directory:\n" + GATEHOUSE, "missing field `HomeDirectory`"},
      {"key in other letter case", "Directory:\n  homedirectory: /x\n" + GATEHOUSE, "missing field `HomeDirectory`"},
      {"HomeDirectory twice", "Directory:\n  HomeDirectory: /a\n  HomeDirectory: /b\n" + GATEHOUSE,
       "duplicate field `HomeDirectory`"},
      {"port out of range", DIRECTORY + "Frontend:\n  PortNumber: 70000\n" + GATEHOUSE,
       "invalid value: integer `70000`, expected u16"},
      {"quoted port", DIRECTORY + "Frontend:\n  PortNumber: \"443\"\n" + GATEHOUSE,
       "invalid type: string \"443\", expected u16"},
      {"document not a mapping", "- a\n", "struct OrvaneConfig"},
      {"Directory not a mapping", "Directory: 5\n" + GATEHOUSE, "struct DirectoryConfig"},
      {"Frontend not a mapping", DIRECTORY + "Frontend: [1]\n" + GATEHOUSE, "struct FrontendConfig"},
      {"Gatehouse not a mapping", DIRECTORY + "Gatehouse: text\n", "struct GatehouseConfig"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    // Every case rewrites the same file, so the expected error prefix can name that path.
    const std::string path = (dir / "orvane-center.yaml").string();
    test::write_file(path, c.yaml);
    auto loaded = load_config(path);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message;
      EXPECT_EQ(loaded->config_path, path) << c.name;
      EXPECT_EQ(loaded->home_directory, "/srv/orvane") << c.name;
      // database_path is HomeDirectory, then "/", then DatabaseFilePath: "/srv/orvane" + "/" +
      // "orvane-center.db".
      EXPECT_EQ(loaded->database_path, "/srv/orvane/orvane-center.db") << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      const std::string prefix = "Failed to parse config '" + path + "': ";
      EXPECT_TRUE(loaded.error().message.starts_with(prefix)) << c.name << ": " << loaded.error().message;
      EXPECT_NE(loaded.error().message.find(c.error), std::string::npos) << c.name << ": " << loaded.error().message;
    }
  }
}

TEST(UtilityConfig, PathsAreJoinedAsPlainText) {
  test::TempDir dir;
  const std::string path = (dir / "c.yaml").string();
  test::write_file(path, "Directory:\n  HomeDirectory: 'C:\\Data\\'\nGatehouse:\n  DatabaseFilePath: 'db\\register.db'\n");
  auto loaded = load_config(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  // The join only inserts "/" and normalises nothing: 'C:\Data\' and 'db\register.db' give
  // "C:\Data\/db\register.db". database_url adds "sqlite:" in front.
  EXPECT_EQ(loaded->database_path, "C:\\Data\\/db\\register.db");
  EXPECT_EQ(loaded->database_url(), "sqlite:C:\\Data\\/db\\register.db");

  // An absolute database path is joined all the same.
  test::write_file(path, "Directory:\n  HomeDirectory: /home/\nGatehouse:\n  DatabaseFilePath: /abs.db\n");
  // "/home/" + "/" + "/abs.db" keeps all three slashes.
  EXPECT_EQ(load_config(path)->database_path, "/home///abs.db");
}

TEST(UtilityConfig, UnreadableFilesGiveTheReadError) {
  test::TempDir dir;
  const std::string missing = (dir / "missing.yaml").string();
  auto loaded = load_config(missing);
  ASSERT_FALSE(loaded);
  // The read error ends with the system's message for the failed open.
  EXPECT_EQ(loaded.error().message, "Failed to read config '" + missing + "': No such file or directory");

  const std::string latin1 = (dir / "latin1.yaml").string();
  test::write_file(latin1, DIRECTORY + "# caf\xE9\n" + GATEHOUSE);
  loaded = load_config(latin1);
  ASSERT_FALSE(loaded);
  // A byte that is not valid UTF-8 is reported as a read failure, not a parse failure.
  EXPECT_EQ(loaded.error().message, "Failed to read config '" + latin1 + "': stream did not contain valid UTF-8");

  // A relative path is reported exactly as given.
  loaded = load_config("no/such/relative.yaml");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message.starts_with("Failed to read config 'no/such/relative.yaml': "));
}

TEST(UtilityConfig, DefaultPathIsTheDataDirectorysFile) {
  // Computed once: whatever ProgramData says at the first call.
  const std::string& first = default_config_path();
  // The address check shows that a second call returns the same stored string rather than building
  // a new one.
  EXPECT_TRUE(first.ends_with("/Orvane Center/orvane-center.yaml")) << first;
  EXPECT_EQ(&default_config_path(), &first);
}

}  // namespace
}  // namespace orvane::utility::config
