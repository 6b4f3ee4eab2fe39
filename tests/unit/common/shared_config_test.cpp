/*
 * Tests for three readers that parse one shared YAML settings file (supervisor, gatehouse and
 * utility), for the tree parser that limits how far aliases expand, and for `rewrite_config`,
 * which edits named settings in a file. Each reader needs a different set of sections, so the same
 * text is fed to all three and each outcome is compared. The rewrite tests write a file into a
 * temporary directory, apply changes, and then check the stored text, its parsed tree and its file
 * mode. They also check that the readers still accept the result and that a failed rewrite leaves
 * the file as it was.
 */
#include "common/shared_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "support/paths.h"
#include "support/yaml_documents.h"

namespace orvane::config {
namespace {

// Each section string ends in a newline, so the strings can be joined in any order into valid
// YAML, and `without` can cut one out whole.
const std::string DIRECTORY = "Directory:\n  HomeDirectory: /srv/orvane\n";
// Certificate and key paths plus a port: the fields the supervisor and gatehouse readers require
// in this section.
const std::string FRONTEND =
    "Frontend:\n  ServerCertificatePath: cert.pem\n  ServerPrivateKeyPath: key.pem\n  PortNumber: 443\n";
// Three backend ports; the supervisor reader requires this section, and the utility reader accepts
// a file without it.
const std::string BACKEND = "Backend:\n  LogStoragePortNumber: 7280\n  GatehousePortNumber: 8001\n  PasskeepPortNumber: 8083\n";
// Only the supervisor reader requires this section; `RetentionPeriodDays: 90` is the value later
// tests replace or remove.
const std::string LOG_STORAGE =
    "LogStorage:\n  ConfigFilePath: index.yaml\n  DataFolder: data\n  Index: orvane\n  RetentionPeriodDays: 90\n";
// The only section besides Directory that the utility tests below keep in every document.
const std::string GATEHOUSE = "Gatehouse:\n  DatabaseFilePath: gatehouse.db\n";
// A file that all three programs accept.
const std::string FULL = DIRECTORY + FRONTEND + BACKEND + LOG_STORAGE + GATEHOUSE;

// `text` with the first `from` replaced by `to` (which must be there).
std::string with(std::string text, const std::string& from, const std::string& to) {
  // Only the first match is replaced, so each pattern must be unique enough within FULL to hit the
  // intended line.
  auto at = text.find(from);
  // EXPECT rather than ASSERT: a missing pattern records a failure, and the unchanged text is
  // still returned, so the row keeps running and a mistyped row shows up as an error.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Replacing with an empty string deletes the first occurrence; given a whole section constant, it
// removes that section's header and body together.
std::string without(const std::string& text, const std::string& part) { return with(text, part, ""); }

template <class T>
std::string outcome(const Result<T>& result) {
  // Collapses success to the word "ok" and failure to its message, so one string compare covers
  // both results for any Result type.
  return result ? "ok" : result.error().message;
}

// nullopt: the read succeeds; otherwise a part of its error text.
using Expect = std::optional<std::string>;
// Lets the table write OK where a read should succeed, instead of a bare nullopt.
constexpr std::nullopt_t OK = std::nullopt;

// `reader` names the reader in the failure output, since one table row checks three readers at
// once.
void expect_outcome(const std::string& reader, const std::string& got, const Expect& expected) {
  if (!expected) {
    EXPECT_EQ(got, "ok") << reader;
  } else {
    // A substring test, so a row may give the full supervisor message but only a distinctive part
    // for the other readers.
    EXPECT_NE(got.find(*expected), std::string::npos) << reader << " gave: " << got;
  }
}

// Each row gives one document and three expected outcomes. The columns show which sections each
// reader needs: without LogStorage only the supervisor fails, without Frontend the utility still
// succeeds, and a null PortNumber is accepted only by the utility reader.
TEST(SharedConfigRead, OutcomesOfEachReader) {
  // A row: a label for the trace, the document text, and one Expect for each reader in supervisor,
  // gatehouse, utility order.
  struct Case {
    std::string name;
    std::string yaml;
    Expect supervisor, gatehouse, utility;
  };
  // Shared by the decimal and the hexadecimal rows: 0x11170 is 65536 + 4096 + 256 + 112 = 70000,
  // so both must give the same message.
  const std::string port_70000 = "Frontend.PortNumber: invalid value: integer `70000`, expected u16";
  // Both the double- and the single-quoted port rows expect this text, so either quoting makes the
  // value a string rather than an integer.
  const std::string quoted_port = "Frontend.PortNumber: invalid type: string \"443\", expected u16";
  // Expected for FULL followed by `---` and a second copy, a case every reader must refuse.
  const std::string two_documents = "more than one document";
  // Rows cover missing and mistyped sections, ports outside u16 in several notations, duplicate
  // keys, several documents and syntax errors. The last row shows that unknown keys, even repeated
  // ones, and extra sections are accepted.
  const std::vector<Case> cases = {
      {"complete file", FULL, OK, OK, OK},
      {"key in another letter case", with(FULL, "HomeDirectory", "homedirectory"),
       "Directory: missing field `HomeDirectory`", "Directory: missing field `HomeDirectory`",
       "Directory: missing field `HomeDirectory`"},
      {"PortNumber twice", with(FULL, "  PortNumber: 443\n", "  PortNumber: 443\n  PortNumber: 444\n"),
       "Frontend: duplicate field `PortNumber` at line 7 column 3", "Frontend: duplicate field `PortNumber`",
       "Frontend: duplicate field `PortNumber`"},
      {"PortNumber out of range", with(FULL, "PortNumber: 443", "PortNumber: 70000"), port_70000, port_70000,
       port_70000},
      {"PortNumber out of range in hexadecimal", with(FULL, "PortNumber: 443", "PortNumber: 0x11170"), port_70000,
       port_70000, port_70000},
      {"PortNumber beyond 64 bits", with(FULL, "PortNumber: 443", "PortNumber: 123456789012345678901234567890"),
       "invalid value: integer `123456789012345678901234567890`, expected u16",
       "integer `123456789012345678901234567890`, expected u16",
       "integer `123456789012345678901234567890`, expected u16"},
      {"quoted PortNumber", with(FULL, "PortNumber: 443", "PortNumber: \"443\""), quoted_port, quoted_port,
       quoted_port},
      {"single-quoted PortNumber", with(FULL, "PortNumber: 443", "PortNumber: '443'"), quoted_port, quoted_port,
       quoted_port},
      {"PortNumber with leading zero is text", with(FULL, "PortNumber: 443", "PortNumber: 0443"),
       "invalid type: string \"0443\", expected u16", "expected u16", "expected u16"},
      {"PortNumber as a word", with(FULL, "PortNumber: 443", "PortNumber: true"),
       "invalid type: boolean `true`, expected u16", "boolean `true`", "boolean `true`"},
      {"PortNumber as a sequence", with(FULL, "PortNumber: 443", "PortNumber: [443]"),
       "invalid type: sequence, expected u16", "sequence, expected u16", "sequence, expected u16"},
      {"PortNumber null", with(FULL, "PortNumber: 443", "PortNumber: ~"),
       "Frontend.PortNumber: invalid type: unit value, expected u16", "unit value, expected u16", OK},
      {"accessTokenExpireMinutes not an integer",
       with(FULL, "  PortNumber: 443\n", "  PortNumber: 443\n  accessTokenExpireMinutes: 1.5\n"),
       "Frontend.accessTokenExpireMinutes: invalid type: floating point `1.5`, expected u64", OK, OK},
      {"negative RetentionPeriodDays", with(FULL, "RetentionPeriodDays: 90", "RetentionPeriodDays: -1"),
       "LogStorage.RetentionPeriodDays: invalid value: integer `-1`, expected u32", OK, OK},
      {"negative Generations", FULL + "LogRotation:\n  Generations: -2\n",
       "LogRotation.Generations: invalid value: integer `-2`, expected u32", OK, OK},
      {"empty file", "", "missing field `Directory`", "missing field `Directory`", "missing field `Directory`"},
      {"comments only", "# nothing yet\n", "missing field `Directory`", "missing field `Directory`",
       "missing field `Directory`"},
      {"root is text", "hello\n", "invalid type: string \"hello\", expected struct OrvaneConfig at line 1 column 1",
       "expected struct OrvaneConfig", "expected struct OrvaneConfig"},
      {"root is null", "~\n", "invalid type: unit value, expected struct OrvaneConfig",
       "unit value, expected struct OrvaneConfig", "unit value, expected struct OrvaneConfig"},
      {"no LogStorage", without(FULL, LOG_STORAGE), "missing field `LogStorage`", OK, OK},
      {"no Backend", without(FULL, BACKEND), "missing field `Backend`", "missing field `Backend`", OK},
      {"no Frontend", without(FULL, FRONTEND), "missing field `Frontend`", "missing field `Frontend`", OK},
      {"empty Frontend", with(FULL, FRONTEND, "Frontend:\n"), "Frontend: missing field `ServerCertificatePath`",
       "Frontend: missing field `ServerCertificatePath`", OK},
      {"Frontend is a sequence", with(FULL, FRONTEND, "Frontend: [1, 2]\n"),
       "Frontend: invalid type: sequence, expected struct FrontendConfig", "expected struct FrontendConfig",
       "expected struct FrontendConfig"},
      {"Frontend is null", with(FULL, FRONTEND, "Frontend: null\n"),
       "Frontend: invalid type: unit value, expected struct FrontendConfig",
       "unit value, expected struct FrontendConfig", OK},
      {"Gatehouse is a number", with(FULL, GATEHOUSE, "Gatehouse: 5\n"),
       "Gatehouse: invalid type: integer `5`, expected struct GatehouseConfig",
       "Gatehouse: invalid type: integer `5`, expected struct GatehouseYamlConfig",
       "invalid type: integer `5`, expected struct GatehouseConfig"},
      {"LogRotation is text", FULL + "LogRotation: weekly\n",
       "LogRotation: invalid type: string \"weekly\", expected struct LogRotationConfig", OK, OK},
      {"key that is not a scalar", with(FULL, "Frontend:\n", "Frontend:\n  ? [a]\n  : 1\n"),
       "Frontend: invalid type: sequence, expected field identifier", "expected field identifier", "expected field identifier"},
      {"text key holding a mapping", with(FULL, "HomeDirectory: /srv/orvane", "HomeDirectory: {a: 1}"),
       "Directory.HomeDirectory: invalid type: map, expected a string", "expected a string", "expected a string"},
      {"second document", FULL + "---\n" + FULL, two_documents, two_documents, two_documents},
      {"syntax error", FULL + "Extra: [1, 2\n", "at line", "at line", "at line"},
      {"unknown keys, repeated unknown keys and generic parts",
       with(FULL, "  PortNumber: 443\n", "  PortNumber: 443\n  LoginAllowedSourceIps: [10.0.0.0/8]\n  Other: 1\n  Other: 2\n") +
           "ProtectionCode:\n  Code: abc\n  GeneratedAt: 2024-01-01T00:00:00+00:00\nExtra:\n  - {deep: [1, 2]}\nExtra: x\n",
       OK, OK, OK},
  };
  // All three readers get the same text in each row, and a failure in one does not stop the others
  // from being checked.
  for (const Case& c : cases) {
    // Puts the row name on every failure reported inside this loop pass.
    SCOPED_TRACE(c.name);
    expect_outcome("supervisor", outcome(parse_supervisor_config(c.yaml)), c.supervisor);
    expect_outcome("gatehouse", outcome(parse_gatehouse_config(c.yaml)), c.gatehouse);
    expect_outcome("utility", outcome(parse_utility_config(c.yaml)), c.utility);
  }
}

TEST(SharedConfigRead, ErrorNamesPathLineAndColumn) {
  auto result = parse_supervisor_config(with(FULL, "PortNumber: 443", "PortNumber: 70000"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "Frontend.PortNumber: invalid value: integer `70000`, expected u16 at line 6 column 15");
  // An empty document fails at the root, where no position is appended.
  auto missing = parse_supervisor_config("");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `Directory`");
}

// Each row holds a document the supervisor reader must accept and a check of the resulting values.
// The factories below build checks for single fields.
TEST(SharedConfigRead, SupervisorValues) {
  struct Case {
    std::string name;
    std::string yaml;
    std::function<void(const supervisor::OrvaneConfig&)> check;
  };
  using supervisor::OrvaneConfig;
  // Returns a check that compares only the frontend port with `expected`.
  auto port = [](std::uint16_t expected) {
    return [expected](const OrvaneConfig& c) { EXPECT_EQ(c.Frontend.PortNumber, expected); };
  };
  auto generations = [](std::uint32_t expected) {
    return [expected](const OrvaneConfig& c) {
      // An absent LogRotation counts as 4 here, so "absent", "null", "empty" and "{}" rows all
      // pass whether the reader leaves the section out or fills in 4.
      EXPECT_EQ(c.LogRotation ? c.LogRotation->Generations : 4u, expected);
    };
  };
  // Takes an optional so the null, empty and absent rows can expect no value.
  auto retention = [](std::optional<std::uint32_t> expected) {
    return [expected](const OrvaneConfig& c) { EXPECT_EQ(c.LogStorage.RetentionPeriodDays, expected); };
  };
  auto home = [](std::string expected) {
    return [expected](const OrvaneConfig& c) { EXPECT_EQ(c.Directory.HomeDirectory, expected); };
  };
  // Port forms that must all give 443: 0x1BB is 256 + 176 + 11, 0o673 is 384 + 56 + 3, and
  // 0b110111011 is 256 + 128 + 32 + 16 + 8 + 2 + 1.
  auto port_as = [&](const std::string& form) { return with(FULL, "PortNumber: 443", "PortNumber: " + form); };
  // No space after the colon: each form brings its own, so "" yields an empty value. For example,
  // " 0o17" is octal 1*8 + 7 = 15.
  auto retention_as = [&](const std::string& form) {
    return with(FULL, "RetentionPeriodDays: 90", "RetentionPeriodDays:" + form);
  };
  // Also leaves out the space, so the empty and block forms can be built. Plain words such as
  // true, null and ~ must come back as text, because HomeDirectory is a string field.
  auto home_as = [&](const std::string& form) {
    return with(FULL, "HomeDirectory: /srv/orvane", "HomeDirectory:" + form);
  };
  // Beyond number notations, rows show that anchors and aliases are followed for single values and
  // whole sections, and that document markers and a leading byte order mark are accepted.
  const std::vector<Case> cases = {
      {"all fields", FULL,
       [](const OrvaneConfig& c) {
         // Every value from FULL is checked. accessTokenExpireMinutes is not in FULL, so 30 is the
         // reader's default, and LogRotation stays empty.
         EXPECT_EQ(c.Directory.HomeDirectory, "/srv/orvane");
         EXPECT_EQ(c.Frontend.ServerCertificatePath, "cert.pem");
         EXPECT_EQ(c.Frontend.ServerPrivateKeyPath, "key.pem");
         EXPECT_EQ(c.Frontend.PortNumber, 443);
         EXPECT_EQ(c.Frontend.accessTokenExpireMinutes, 30u);
         EXPECT_EQ(c.Backend.LogStoragePortNumber, 7280);
         EXPECT_EQ(c.Backend.GatehousePortNumber, 8001);
         EXPECT_EQ(c.Backend.PasskeepPortNumber, 8083);
         EXPECT_EQ(c.LogStorage.ConfigFilePath, "index.yaml");
         EXPECT_EQ(c.LogStorage.DataFolder, "data");
         EXPECT_EQ(c.LogStorage.Index, "orvane");
         EXPECT_EQ(c.LogStorage.RetentionPeriodDays, 90u);
         EXPECT_EQ(c.Gatehouse.DatabaseFilePath, "gatehouse.db");
         EXPECT_FALSE(c.LogRotation);
       }},
      {"hexadecimal", port_as("0x1BB"), port(443)},
      {"leading plus", port_as("+443"), port(443)},
      {"octal", port_as("0o673"), port(443)},
      {"binary", port_as("0b110111011"), port(443)},
      {"largest u16", port_as("65535"), port(65535)},
      {"zero", port_as("0"), port(0)},
      {"AccessTokenExpireMinutes in another case takes the default",
       with(FULL, "  PortNumber: 443\n", "  PortNumber: 443\n  AccessTokenExpireMinutes: 5\n"),
       [](const OrvaneConfig& c) { EXPECT_EQ(c.Frontend.accessTokenExpireMinutes, 30u); }},
      {"accessTokenExpireMinutes set", with(FULL, "  PortNumber: 443\n", "  PortNumber: 443\n  accessTokenExpireMinutes: 18446744073709551615\n"),
       [](const OrvaneConfig& c) { EXPECT_EQ(c.Frontend.accessTokenExpireMinutes, 18446744073709551615u); }},
      {"RetentionPeriodDays tilde", retention_as(" ~"), retention(std::nullopt)},
      {"RetentionPeriodDays empty", retention_as(""), retention(std::nullopt)},
      {"RetentionPeriodDays NULL", retention_as(" NULL"), retention(std::nullopt)},
      {"RetentionPeriodDays absent", without(FULL, "  RetentionPeriodDays: 90\n"), retention(std::nullopt)},
      {"RetentionPeriodDays set", retention_as(" 0o17"), retention(15u)},
      {"LogRotation absent", FULL, generations(4)},
      {"LogRotation empty", FULL + "LogRotation:\n", generations(4)},
      {"LogRotation null", FULL + "LogRotation: null\n", generations(4)},
      {"LogRotation empty mapping", FULL + "LogRotation: {}\n", generations(4)},
      {"Generations 0", FULL + "LogRotation:\n  Generations: 0\n", generations(0)},
      {"Generations 12", FULL + "LogRotation:\n  Generations: 12\n", generations(12)},
      {"HomeDirectory as a number", home_as(" 2024"), home("2024")},
      {"HomeDirectory as a word", home_as(" true"), home("true")},
      {"HomeDirectory null word", home_as(" null"), home("null")},
      {"HomeDirectory tilde", home_as(" ~"), home("~")},
      {"HomeDirectory empty", home_as(""), home("")},
      {"HomeDirectory quoted", home_as(" 'C:\\ProgramData\\Orvane Center'"), home("C:\\ProgramData\\Orvane Center")},
      {"HomeDirectory double-quoted escape", home_as(" \"a\\tb\""), home("a\tb")},
      {"HomeDirectory block", home_as(" |-\n    /srv/block"), home("/srv/block")},
      {"HomeDirectory after non-ASCII text keeps its null word",
       "Note: \"ÄÖÜ €\"\n" + home_as(" NULL"), home("NULL")},
      {"aliases followed",
       with(with(FULL, "LogStoragePortNumber: 7280", "LogStoragePortNumber: &port 7280"), "PasskeepPortNumber: 8083",
            "PasskeepPortNumber: *port"),
       [](const OrvaneConfig& c) { EXPECT_EQ(c.Backend.PasskeepPortNumber, 7280); }},
      {"alias of a section",
       "Shared: &gh\n  DatabaseFilePath: shared.db\n" + without(FULL, GATEHOUSE) + "Gatehouse: *gh\n",
       [](const OrvaneConfig& c) { EXPECT_EQ(c.Gatehouse.DatabaseFilePath, "shared.db"); }},
      {"explicit document markers", "---\n" + FULL + "...\n", port(443)},
      {"byte order mark", "\xEF\xBB\xBF" + FULL, port(443)},
  };
  // ASSERT_TRUE returns from the whole test, so a row the reader refuses also skips every row
  // after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_supervisor_config(c.yaml);
    ASSERT_TRUE(result) << result.error().message;
    // The row's check runs only on a successful result.
    c.check(*result);
  }
}

// The gatehouse reader exposes only Directory, Frontend, Backend and Gatehouse fields, so only
// those are checked.
TEST(SharedConfigRead, GatehouseValues) {
  auto result = parse_gatehouse_config(FULL);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->Directory.HomeDirectory, "/srv/orvane");
  EXPECT_EQ(result->Frontend.ServerCertificatePath, "cert.pem");
  EXPECT_EQ(result->Frontend.ServerPrivateKeyPath, "key.pem");
  EXPECT_EQ(result->Frontend.PortNumber, 443);
  EXPECT_EQ(result->Backend.LogStoragePortNumber, 7280);
  EXPECT_EQ(result->Backend.GatehousePortNumber, 8001);
  EXPECT_EQ(result->Gatehouse.DatabaseFilePath, "gatehouse.db");
}

// Documents hold only Directory, an optional Frontend and Gatehouse. An absent, empty or null
// Frontend gives no section, while `{}` or members set to null give a section whose members are
// empty.
TEST(SharedConfigRead, UtilityFrontendIsOptional) {
  struct Case {
    std::string name;
    std::string frontend;
    // nullopt expects no Frontend at all; otherwise each of the three members is compared.
    std::optional<utility::FrontendConfig> expected;
  };
  const std::vector<Case> cases = {
      {"absent", "", std::nullopt},
      {"empty", "Frontend:\n", std::nullopt},
      {"null", "Frontend: null\n", std::nullopt},
      {"tilde", "Frontend: ~\n", std::nullopt},
      {"complete", FRONTEND, utility::FrontendConfig{"cert.pem", "key.pem", 443}},
      {"port only", "Frontend:\n  PortNumber: 8443\n", utility::FrontendConfig{std::nullopt, std::nullopt, 8443}},
      {"null members", "Frontend:\n  ServerCertificatePath: ~\n  ServerPrivateKeyPath:\n  PortNumber: null\n",
       utility::FrontendConfig{}},
      {"empty mapping", "Frontend: {}\n", utility::FrontendConfig{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No Backend or LogStorage is included, so success also shows that the utility reader does not
    // require them.
    auto result = parse_utility_config(DIRECTORY + c.frontend + GATEHOUSE);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->Directory.HomeDirectory, "/srv/orvane");
    EXPECT_EQ(result->Gatehouse.DatabaseFilePath, "gatehouse.db");
    // Presence is asserted first, so the dereferences below run only when both sides hold a
    // section.
    ASSERT_EQ(result->Frontend.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(result->Frontend->ServerCertificatePath, c.expected->ServerCertificatePath);
      EXPECT_EQ(result->Frontend->ServerPrivateKeyPath, c.expected->ServerPrivateKeyPath);
      EXPECT_EQ(result->Frontend->PortNumber, c.expected->PortNumber);
    }
  }
}

// The readers report the system's text alone, while rewrite_config puts "Failed to read config: "
// in front of the same text.
TEST(SharedConfigRead, FileErrorsCarryTheSystemMessage) {
  test::TempDir dir;
  auto missing = read_supervisor_config(dir / "absent.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");

  // The home directory ends in a single byte that is not valid UTF-8, and the gatehouse reader
  // must refuse the file before parsing it.
  test::write_file(dir / "latin1.yaml", "Directory:\n  HomeDirectory: caf\xE9\n");
  auto not_utf8 = read_gatehouse_config(dir / "latin1.yaml");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message, "stream did not contain valid UTF-8");

  // A directory at the path is not an empty document.
  std::filesystem::create_directory(dir / "folder.yaml");
  auto folder = read_utility_config(dir / "folder.yaml");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Is a directory");
  // A rewrite against a directory fails while reading, so nothing is parsed or written.
  auto rewrite = rewrite_config(dir / "folder.yaml", {{"Frontend", "PortNumber", YAML::Node(1)}});
  ASSERT_FALSE(rewrite);
  EXPECT_EQ(rewrite.error().message, "Failed to read config: Is a directory");

  test::write_file(dir / "good.yaml", FULL);
  auto good = read_utility_config(dir / "good.yaml");
  ASSERT_TRUE(good) << good.error().message;
  // The utility reader holds Frontend as an optional, hence the arrow; FULL has the section, so it
  // is present.
  EXPECT_EQ(good->Frontend->PortNumber, 443);
}

// ---------------------------------------------------------------------------

// Aliases are checked as if the document were written out in full, but a few
// lines that expand to billions of values are refused at once.
TEST(SharedConfigTree, AliasesCountAsTheirExpansion) {
  // Wraps `inner` in `levels` pairs of brackets, which nests it that many sequences deep.
  auto nested = [](int levels, const std::string& inner) {
    return std::string(static_cast<std::size_t>(levels), '[') + inner + std::string(static_cast<std::size_t>(levels), ']');
  };
  // Root, A's sequence and its 999 words: 1,001 values; B: 1 + 1,000 per alias.
  auto aliases_of_a_thousand = [](int count) {
    // A holds 999 words, with 998 more ", x" appended after the first. B then lists the alias
    // `count` times.
    std::string text = "A: &a [x";
    for (int i = 1; i < 999; ++i) text += ", x";
    text += "]\nB: [*a";
    for (int i = 1; i < count; ++i) text += ", *a";
    return text + "]\n";
  };
  // The refusal text the tree parser must start with once expansion passes the limit.
  const std::string too_large = "the document is too large: its aliases expand it beyond 1000000 values";
  struct Case {
    std::string name;
    std::string yaml;
    std::string error;  // empty: accepted; else the beginning of the error
  };
  // Using the counts above, 998 aliases give 1,001 + 1 + 998,000 = 999,002 values and are
  // accepted, while 999 give 1,000,002 and are refused. The duplicate-key rows expect the error
  // path of the place where the repeated key is written, even when it is also reached later
  // through an alias.
  const std::vector<Case> cases = {
      {"a billion words from ten lines", test::alias_bomb(9, 10), too_large},
      {"expanded to a million values", aliases_of_a_thousand(998), ""},
      {"expanded beyond a million values", aliases_of_a_thousand(999), too_large},
      {"repeated key beside an alias walked before",
       "S: &s {k: [1, 2]}\nU: [*s, *s, {a: 1, a: 2}]\n", "U[2]: duplicate entry with key \"a\""},
      {"repeated key inside an anchored mapping", "U: [&s {a: 1, a: 2}]\nV: *s\n",
       "U[0]: duplicate entry with key \"a\""},
      {"alias within the depth limit", "A: &a " + nested(200, "x") + "\nB: " + nested(50, "*a") + "\n", ""},
      {"alias nested deeper than where it was written", "A: &a " + nested(200, "x") + "\nB: " + nested(100, "*a") + "\n",
       "B[0][0]"},
  };
  // Each case is parsed as a plain tree, with no reader's field rules.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = parse_config_tree(c.yaml);
    if (c.error.empty()) {
      EXPECT_TRUE(tree) << tree.error().message;
    } else {
      ASSERT_FALSE(tree);
      // A prefix test, because the message continues past the path or reason given in the row.
      EXPECT_TRUE(tree.error().message.starts_with(c.error)) << tree.error().message;
    }
  }
  // The walk through the alias goes 100 levels deeper than the anchor's own.
  auto deep = parse_config_tree(cases.back().yaml);
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message.find("nesting is too deep"), std::string::npos) << deep.error().message;
}

// Each test gets its own temporary directory and one file in it. The helpers read the file back as
// text or as a parsed tree, so layout and meaning can be checked separately.
class SharedConfigRewrite : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "orvane-center.yaml"; }
  void write(const std::string& text) const { test::write_file(file(), text); }
  std::string text() const { return test::read_file(file()); }
  // Parsed with yaml-cpp directly, so the checks do not depend on the readers under test.
  YAML::Node tree() const { return YAML::Load(text()); }

  // Lists the mapping's keys in iteration order, which the rewrite tests compare to check entry
  // order. Each key must be a scalar.
  std::vector<std::string> keys(const YAML::Node& map) const {
    std::vector<std::string> names;
    for (auto entry = map.begin(); entry != map.end(); ++entry) names.push_back(entry->first.Scalar());
    return names;
  }

  // Holds the file for the test's duration; each test method gets a new fixture and so a new
  // directory.
  test::TempDir dir_;
};

using Names = std::vector<std::string>;

// An existing section keeps its place, and a new key goes to the end of its section. A new section
// goes to the end of the root, unknown sections survive, and comments are dropped.
TEST_F(SharedConfigRewrite, ChangesKeepOrderAndUnknownSectionsAndDropComments) {
  write("# Orvane Center settings\nZeta:\n  a: 1 # trailing\n  b: [x, y]\n" + FULL + "Alpha:\n  nested: {k: v}\n");
  auto status = rewrite_config(file(), {{"Frontend", "PortNumber", YAML::Node(8443)},
                                        {"Frontend", "LoginAllowedSourceIps", YAML::Node(std::vector<std::string>{"10.0.0.0/8"})},
                                        {"Extra", "Key", YAML::Node("value")}});
  ASSERT_TRUE(status) << status.error().message;
  // No '#' may remain; this works as a comment check because no value written here contains that
  // character.
  EXPECT_EQ(text().find('#'), std::string::npos) << text();
  YAML::Node root = tree();
  // Extra is not in the source, so it is added after Alpha, the last section there.
  EXPECT_EQ(keys(root), (Names{"Zeta", "Directory", "Frontend", "Backend", "LogStorage", "Gatehouse", "Alpha", "Extra"}));
  EXPECT_EQ(keys(root["Frontend"]),
            (Names{"ServerCertificatePath", "ServerPrivateKeyPath", "PortNumber", "LoginAllowedSourceIps"}));
  EXPECT_EQ(root["Zeta"]["a"].as<int>(), 1);
  EXPECT_EQ(root["Zeta"]["b"][1].as<std::string>(), "y");
  EXPECT_EQ(root["Alpha"]["nested"]["k"].as<std::string>(), "v");
  EXPECT_EQ(root["Frontend"]["LoginAllowedSourceIps"][0].as<std::string>(), "10.0.0.0/8");
  // The edited file must still satisfy the strictest reader, and untouched settings such as the
  // retention of 90 must survive.
  auto config = read_supervisor_config(file());
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->Frontend.PortNumber, 8443);
  EXPECT_EQ(config->LogStorage.RetentionPeriodDays, 90u);
}

// A change with no key replaces the whole section, so the old third key is gone and the section
// keeps its place between Directory and Gatehouse.
TEST_F(SharedConfigRewrite, ProtectionCodeIsReplacedWhole) {
  write(DIRECTORY + "ProtectionCode:\n  Code: old\n  GeneratedAt: 2020-01-01T00:00:00+00:00\n  Third: x\n" + GATEHOUSE);
  YAML::Node code(YAML::NodeType::Map);
  code["Code"] = text_value("abcdefghijklmnopqrstuvwxyz012345");
  code["GeneratedAt"] = text_value("2024-05-06T07:08:09.123+00:00");
  // nullopt as the key means the node is the entire new value of the ProtectionCode section.
  ASSERT_TRUE(rewrite_config(file(), {{"ProtectionCode", std::nullopt, code}}));
  YAML::Node root = tree();
  EXPECT_EQ(keys(root), (Names{"Directory", "ProtectionCode", "Gatehouse"}));
  EXPECT_EQ(keys(root["ProtectionCode"]), (Names{"Code", "GeneratedAt"}));
  EXPECT_EQ(root["ProtectionCode"]["Code"].as<std::string>(), "abcdefghijklmnopqrstuvwxyz012345");
  EXPECT_EQ(root["ProtectionCode"]["GeneratedAt"].as<std::string>(), "2024-05-06T07:08:09.123+00:00");

  // A missing ProtectionCode is added at the end.
  write(FULL);
  // The same change on a file without the section adds the section last.
  ASSERT_TRUE(rewrite_config(file(), {{"ProtectionCode", std::nullopt, code}}));
  EXPECT_EQ(keys(tree()).back(), "ProtectionCode");
}

// Each source makes the rewrite fail, either while reading or while parsing. The file must then be
// unchanged byte for byte, with no other file left in the directory.
TEST_F(SharedConfigRewrite, FailuresLeaveTheFileAsItWas) {
  struct Case {
    std::string name;
    std::string source;
    std::string error;  // the whole text, or its beginning when ending in "..."
  };
  const std::vector<Case> cases = {
      {"repeated key in an unknown section", FULL + "Unknown:\n  x: 1\n  x: 2\n",
       "Failed to parse config: Unknown: duplicate entry with key \"x\" at line 20 column 3"},
      {"repeated section", FULL + "Gatehouse: {}\n", "Failed to parse config: duplicate entry with key \"Gatehouse\"..."},
      {"repeated key deep in a sequence", FULL + "Unknown:\n  - {a: 1, a: 2}\n",
       "Failed to parse config: Unknown[0]: duplicate entry with key \"a\"..."},
      {"section to change is not a mapping", with(FULL, FRONTEND, "Frontend: 5\n"),
       "Failed to parse config: section `Frontend` is not a mapping"},
      {"section to change is a sequence", with(FULL, FRONTEND, "Frontend: [a]\n"),
       "Failed to parse config: section `Frontend` is not a mapping"},
      {"root is a sequence", "- a\n- b\n", "Failed to parse config: the document's root is not a mapping..."},
      {"root is text", "text\n", "Failed to parse config: the document's root is not a mapping..."},
      {"second document", FULL + "---\nx: 1\n", "Failed to parse config: deserializing from YAML containing more than one document is not supported"},
      {"syntax error", FULL + "Extra: [1,\n", "Failed to parse config: ..."},
      {"not UTF-8", FULL + "Extra: \xFF\n", "Failed to read config: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.source);
    ::chmod(file().c_str(), 0640);
    auto status = rewrite_config(file(), {{"Frontend", "PortNumber", YAML::Node(8443)}});
    ASSERT_FALSE(status);
    // Rows ending in "..." give only a beginning, to be matched against the start of the message.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(status.error().message.starts_with(c.error.substr(0, c.error.size() - 3))) << status.error().message;
    } else {
      EXPECT_EQ(status.error().message, c.error);
    }
    // The stored text must equal what was written.
    EXPECT_EQ(text(), c.source);
    EXPECT_EQ(std::filesystem::directory_iterator(dir_.path()) == std::filesystem::directory_iterator(), false);
    // Only the config file itself may be in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), std::filesystem::directory_iterator()), 1)
        << "no temporary file is left behind";
  }

  // A rewrite of a missing path fails while reading and must not create the file.
  auto missing = rewrite_config(dir_ / "absent.yaml", {{"Frontend", "PortNumber", YAML::Node(1)}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Failed to read config: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent.yaml"));
}

// A rewrite must keep each untouched scalar's kind. Quoted text stays quoted so it is not read
// back as a number, boolean or null, and plain values stay plain.
TEST_F(SharedConfigRewrite, ScalarsKeepTheirKind) {
  write("Directory:\n  HomeDirectory: \"0123\"\n"
        "Frontend:\n  ServerCertificatePath: 'true'\n  ServerPrivateKeyPath: null\n"
        "Kinds:\n  port: \"443\"\n  empty_quoted: ''\n  float_text: \"1.5\"\n  float: 1.5\n  int: 0x10\n  bool: yes\n"
        "  null_word: NULL\n  tilde: ~\n  empty:\n  block: |\n    two\n    lines\n  \"quoted key\": 1\n"
        "  list: [\"1\", 2, ~]\n  anchored: &a {k: \"007\"}\n  alias: *a\n" +
        GATEHOUSE);
  // Text made with text_value must come back quoted even when it reads like a boolean or is empty.
  // Nodes built from an int or from a plain string must come back plain.
  auto status = rewrite_config(file(), {{"Kinds", "set_text", text_value("false")},
                                        {"Kinds", "set_empty", text_value("")},
                                        {"Kinds", "set_int", YAML::Node(30)},
                                        {"Kinds", "set_plain_text", YAML::Node("10.0.0.1")}});
  ASSERT_TRUE(status) << status.error().message;

  // After the rewrite, "0123" and 'true' must still read as text, and a null path must still read
  // as no value.
  auto config = parse_utility_config(text());
  ASSERT_TRUE(config) << config.error().message << "\n" << text();
  EXPECT_EQ(config->Directory.HomeDirectory, "0123");
  EXPECT_EQ(config->Frontend->ServerCertificatePath, "true");
  EXPECT_EQ(config->Frontend->ServerPrivateKeyPath, std::nullopt);

  YAML::Node kinds = tree()["Kinds"];
  struct Expected {
    std::string key;
    YAML::NodeType::value type;
    std::string tag;  // "!" quoted text, "?" plain
    std::string value;
  };
  // null_word, tilde and the empty value load as Null nodes. The block scalar loads with the "!"
  // tag, like quoted text, and holds its final newline.
  const std::vector<Expected> expected = {
      {"port", YAML::NodeType::Scalar, "!", "443"},
      {"empty_quoted", YAML::NodeType::Scalar, "!", ""},
      {"float_text", YAML::NodeType::Scalar, "!", "1.5"},
      {"float", YAML::NodeType::Scalar, "?", "1.5"},
      {"int", YAML::NodeType::Scalar, "?", "0x10"},
      {"bool", YAML::NodeType::Scalar, "?", "yes"},
      {"null_word", YAML::NodeType::Null, "", ""},
      {"tilde", YAML::NodeType::Null, "", ""},
      {"empty", YAML::NodeType::Null, "", ""},
      {"block", YAML::NodeType::Scalar, "!", "two\nlines\n"},
      {"quoted key", YAML::NodeType::Scalar, "?", "1"},
      {"set_text", YAML::NodeType::Scalar, "!", "false"},
      {"set_empty", YAML::NodeType::Scalar, "!", ""},
      {"set_int", YAML::NodeType::Scalar, "?", "30"},
      {"set_plain_text", YAML::NodeType::Scalar, "?", "10.0.0.1"},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.key);
    YAML::Node value = kinds[e.key];
    // ASSERT stops the test, so a key lost in the rewrite is reported once and not followed by
    // type errors.
    ASSERT_TRUE(value.IsDefined());
    EXPECT_EQ(value.Type(), e.type);
    if (e.type == YAML::NodeType::Scalar) {
      EXPECT_EQ(value.Tag(), e.tag);
      EXPECT_EQ(value.Scalar(), e.value);
    }
  }
  // Kinds must also survive inside sequences and inside the mapping that the alias repeated; "007"
  // keeps its leading zeros as quoted text.
  EXPECT_EQ(kinds["list"][0].Tag(), "!");
  EXPECT_EQ(kinds["list"][1].Tag(), "?");
  EXPECT_TRUE(kinds["list"][2].IsNull());
  EXPECT_EQ(kinds["alias"]["k"].Tag(), "!");
  EXPECT_EQ(kinds["alias"]["k"].Scalar(), "007");
  // The null words are written as they stood, so text keys keep their text.
  EXPECT_NE(text().find("null_word: NULL"), std::string::npos) << text();
}

TEST_F(SharedConfigRewrite, EmptyFileOrSectionGetsTheSetting) {
  struct Case {
    std::string name;
    std::string source;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "Frontend:\n  PortNumber: 8443\n"},
      {"comments only", "# nothing\n", "Frontend:\n  PortNumber: 8443\n"},
      {"empty section", "Frontend:\nGatehouse: {}\n", "Frontend:\n  PortNumber: 8443\nGatehouse:\n  {}\n"},
      {"null section", "Frontend: ~\n", "Frontend:\n  PortNumber: 8443\n"},
      {"existing key keeps its place", "Frontend:\n  PortNumber: 1\n  Other: 2\n",
       "Frontend:\n  PortNumber: 8443\n  Other: 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.source);
    auto status = rewrite_config(file(), {{"Frontend", "PortNumber", YAML::Node(8443)}});
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(text(), c.expected);
  }
}

// Every value of a tree as "path: value" lines in document order, aliases
// followed, quoted text in quotes: what a document means, whatever its anchors
// and layout.
Names values(const YAML::Node& node, const std::string& path = "") {
  // Flattens a tree into one line per leaf, so two documents can be compared by meaning whatever
  // their layout, flow style or anchors.
  Names lines;
  if (node.IsMap()) {
    // An empty mapping or sequence gets its own line, so `{}` and `[]` differ from each other and
    // from a missing key.
    if (node.size() == 0) lines.push_back(path + ": {}");
    for (const auto entry : node) {
      // A key that is not a scalar shows as "?", which keeps the path printable.
      const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : "?";
      for (std::string& line : values(entry.second, path.empty() ? key : path + "." + key)) lines.push_back(line);
    }
  } else if (node.IsSequence()) {
    if (node.size() == 0) lines.push_back(path + ": []");
    for (std::size_t i = 0; i < node.size(); ++i) {
      for (std::string& line : values(node[i], path + "[" + std::to_string(i) + "]")) lines.push_back(line);
    }
  } else if (node.IsScalar()) {
    // Only scalars tagged "!" are quoted, so quoted "443" and plain 443 give different lines.
    lines.push_back(path + ": " + (node.Tag() == "!" ? "\"" + node.Scalar() + "\"" : node.Scalar()));
  } else {
    // Anything else, that is null, shows as ~.
    lines.push_back(path + ": ~");
  }
  return lines;
}

// A change reaches the place it names and no other: the places with which an
// alias shared the changed section or value keep what they held.
TEST_F(SharedConfigRewrite, PlacesSharingAChangedNodeKeepTheirValues) {
  // The new protection code's members are quoted text, and the allowed list is a sequence with one
  // quoted item.
  YAML::Node code(YAML::NodeType::Map);
  code["Code"] = text_value("new");
  code["GeneratedAt"] = text_value("2024-05-06T07:08:09+00:00");
  YAML::Node allowed(YAML::NodeType::Sequence);
  allowed.push_back(text_value("192.0.2.0/24"));
  const ConfigChange port{"Frontend", "PortNumber", YAML::Node(8443)};
  // Three changes at once: two in Frontend and one in LogStorage, on files where these sections
  // may be missing or shared.
  const std::vector<ConfigChange> server_settings = {
      port, {"Frontend", "LoginAllowedSourceIps", allowed}, {"LogStorage", "RetentionPeriodDays", YAML::Node(7)}};
  const std::vector<ConfigChange> protection_code = {{"ProtectionCode", std::nullopt, code}};
  struct Case {
    std::string name;
    std::string source;
    std::vector<ConfigChange> changes;
    std::string expected;  // without aliases
  };
  // Cases cover an anchored port, a port that is an alias, shared sections and sections built from
  // aliases. The merge-key case adds the port next to `<<` without merging, and the last case
  // shares a section the change does not touch.
  const std::vector<Case> cases = {
      {"port anchored and named elsewhere", "Frontend:\n  PortNumber: &p 443\nWaypost:\n  ListenPort: *p\n", {port},
       "Frontend:\n  PortNumber: 8443\nWaypost:\n  ListenPort: 443\n"},
      {"port naming an anchor", "Base: &p 443\nFrontend:\n  PortNumber: *p\n", {port},
       "Base: 443\nFrontend:\n  PortNumber: 8443\n"},
      {"retention shared with another key",
       "LogStorage:\n  RetentionPeriodDays: &r 30\nLogRotation:\n  Generations: *r\n", server_settings,
       "LogStorage:\n  RetentionPeriodDays: 7\nLogRotation:\n  Generations: 30\n"
       "Frontend:\n  PortNumber: 8443\n  LoginAllowedSourceIps: [\"192.0.2.0/24\"]\n"},
      {"section naming an anchored section",
       "Template: &fe\n  PortNumber: 443\n  LoginAllowedSourceIps: [10.0.0.1]\n  ServerCertificatePath: cert.pem\n"
       "Frontend: *fe\nLogStorage: {RetentionPeriodDays: 30}\n",
       server_settings,
       "Template:\n  PortNumber: 443\n  LoginAllowedSourceIps: [10.0.0.1]\n  ServerCertificatePath: cert.pem\n"
       "Frontend:\n  PortNumber: 8443\n  LoginAllowedSourceIps: [\"192.0.2.0/24\"]\n  ServerCertificatePath: cert.pem\n"
       "LogStorage: {RetentionPeriodDays: 7}\n"},
      {"section anchored and named elsewhere", "Frontend: &fe {PortNumber: 443}\nWaypost: *fe\n", {port},
       "Frontend: {PortNumber: 8443}\nWaypost: {PortNumber: 443}\n"},
      {"null section naming an anchor", "Empty: &n ~\nFrontend: *n\n", {port},
       "Empty: ~\nFrontend: {PortNumber: 8443}\n"},
      {"shared section holding a shared value", "Frontend: &fe\n  PortNumber: &p 443\n  Other: *p\nCopy: *fe\n",
       {port}, "Frontend: {PortNumber: 8443, Other: 443}\nCopy: {PortNumber: 443, Other: 443}\n"},
      {"protection code naming an anchor",
       "Old: &x\n  Code: abc\n  GeneratedAt: \"2020-01-01T00:00:00+00:00\"\nProtectionCode: *x\n", protection_code,
       "Old: {Code: abc, GeneratedAt: \"2020-01-01T00:00:00+00:00\"}\n"
       "ProtectionCode: {Code: \"new\", GeneratedAt: \"2024-05-06T07:08:09+00:00\"}\n"},
      {"protection code anchored and named elsewhere", "ProtectionCode: &x {Code: abc}\nKept: *x\n", protection_code,
       "ProtectionCode: {Code: \"new\", GeneratedAt: \"2024-05-06T07:08:09+00:00\"}\nKept: {Code: abc}\n"},
      // A merge key is a key like any other: the port is added beside it.
      {"section merging an anchored section", "Base: &b {PortNumber: 443, Other: 1}\nFrontend:\n  <<: *b\n", {port},
       "Base: {PortNumber: 443, Other: 1}\nFrontend:\n  <<: {PortNumber: 443, Other: 1}\n  PortNumber: 8443\n"},
      {"key naming an anchored key", "Template:\n  &k PortNumber: 1\nFrontend:\n  *k : 443\n", {port},
       "Template:\n  PortNumber: 1\nFrontend:\n  PortNumber: 8443\n"},
      {"sharing beside the change", "A: &a {k: v, n: [1, \"2\"]}\nB: *a\nFrontend: {PortNumber: 1}\n", {port},
       "A: {k: v, n: [1, \"2\"]}\nB: {k: v, n: [1, \"2\"]}\nFrontend: {PortNumber: 8443}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.source);
    auto status = rewrite_config(file(), c.changes);
    ASSERT_TRUE(status) << status.error().message;
    // The rewritten file must mean the same as the expected text, read without aliases.
    EXPECT_EQ(values(tree()), values(YAML::Load(c.expected))) << text();
    // Every anchor and alias must be written out in full, so no '&' or '*' may remain anywhere in
    // the text.
    EXPECT_EQ(text().find_first_of("&*"), std::string::npos) << "aliases are written out:\n" << text();
  }
}

TEST_F(SharedConfigRewrite, KeepsTheFileMode) {
  // Three common modes, each applied to a fresh copy of FULL.
  for (mode_t mode : {0600, 0640, 0644}) {
    write(FULL);
    ASSERT_EQ(::chmod(file().c_str(), mode), 0);
    ASSERT_TRUE(rewrite_config(file(), {{"Frontend", "PortNumber", YAML::Node(8443)}}));
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // The mask keeps the permission and special bits and drops the file type bits from st_mode.
    EXPECT_EQ(info.st_mode & 07777, mode);
  }
}

TEST_F(SharedConfigRewrite, FollowsASymbolicLink) {
  write(FULL);
  auto link = dir_ / "link.yaml";
  // The link points at the fixture's file, inside the same temporary directory.
  std::filesystem::create_symlink(file(), link);
  ASSERT_TRUE(rewrite_config(link, {{"Frontend", "PortNumber", YAML::Node(8443)}}));
  // The link must stay a link, and the change must reach the file it points to.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_gatehouse_config(file())->Frontend.PortNumber, 8443);
}

// Frontend is added last and holds only the two keys set. The utility reader then accepts the
// file, while the supervisor reader refuses it because the certificate paths are missing.
TEST_F(SharedConfigRewrite, ServerSettingsOnAFileWithoutFrontend) {
  write(without(FULL, FRONTEND));
  YAML::Node allowed(YAML::NodeType::Sequence);
  allowed.push_back(text_value("192.168.0.0/16"));
  allowed.push_back(text_value("::1"));
  auto status = rewrite_config(file(), {{"Frontend", "PortNumber", YAML::Node(8443)},
                                        {"Frontend", "LoginAllowedSourceIps", allowed},
                                        {"LogStorage", "RetentionPeriodDays", YAML::Node(30)}});
  ASSERT_TRUE(status) << status.error().message;
  YAML::Node root = tree();
  EXPECT_EQ(keys(root).back(), "Frontend");
  EXPECT_EQ(keys(root["Frontend"]), (Names{"PortNumber", "LoginAllowedSourceIps"}));
  EXPECT_EQ(root["Frontend"]["LoginAllowedSourceIps"][1].as<std::string>(), "::1");

  auto utility = read_utility_config(file());
  ASSERT_TRUE(utility) << utility.error().message;
  EXPECT_EQ(utility->Frontend->PortNumber, 8443);
  auto supervisor = read_supervisor_config(file());
  ASSERT_FALSE(supervisor);
  // `rfind` from position 0 returns 0 only when the message starts with the given text.
  EXPECT_EQ(supervisor.error().message.rfind("Frontend: missing field `ServerCertificatePath`", 0), 0u)
      << supervisor.error().message;
}

TEST_F(SharedConfigRewrite, ReadersNeverSeeAPartialDocument) {
  // A long unknown section makes a torn write easy to observe.
  std::string padding = "Padding:\n";
  // A thousand sequence entries make the file large enough that a reader could catch it
  // half-written.
  for (int i = 0; i < 1000; ++i) padding += "  - entry number " + std::to_string(i) + "\n";
  write(FULL + padding);
  constexpr int REWRITES = 100;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::string> failures;
  // The reader thread reads in a loop while the main thread rewrites. Each read must succeed and
  // find either the original 443 or one of the ports 1 to 100 written below.
  std::thread reader([&] {
    auto check = [&] {
      auto config = read_gatehouse_config(file());
      if (!config) {
        // `failures` is filled only by the reader thread and read by the main thread only after
        // `join`.
        failures.push_back(config.error().message);
      } else if (int port = config->Frontend.PortNumber; port != 443 && (port < 1 || port > REWRITES)) {
        failures.push_back("unexpected port " + std::to_string(port));
      }
      ++reads;
    };
    while (!done) check();
    // One more read after `done` is seen, so the last rewrite's result is also read at least once.
    check();
  });
  for (int i = 1; i <= REWRITES; ++i) {
    // Each pass writes port `i`, so the value after the loop must be REWRITES.
    auto status = rewrite_config(file(), {{"Frontend", "PortNumber", YAML::Node(i)}});
    ASSERT_TRUE(status) << status.error().message;
  }
  done = true;
  reader.join();
  // Checked after join, when the reader thread has stopped writing to `failures`.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed reads, first: " << failures.front();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(read_gatehouse_config(file())->Frontend.PortNumber, REWRITES);
}

}  // namespace
}  // namespace orvane::config
