/*
 * Tests ProtectionCodeManager, which keeps the enrollment code in the ProtectionCode section of a
 * YAML config file. On construction it takes over a stored code whose Code is text and whose
 * GeneratedAt is a zoned RFC 3339 time no older than ENROLLMENT_CODE_MAX_AGE, which is seven days;
 * otherwise it generates a code at the clock's time and writes the section back after the other
 * root keys. current_code and verify rotate an expired code before answering, while regenerate
 * replaces the code at once. The free functions generate_code and parse_rfc3339 are tested at the
 * end.
 */
#include "Gatehouse/protection_code.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <memory>

#include "support/paths.h"

namespace orvane::gatehouse {
namespace {

// Every test's clock starts at this instant, so each stored GeneratedAt is read as an age relative
// to it.
const DateTime NOW = *DateTime::from_civil(2026, 1, 10, 12, 0, 0);

// These sections sit before ProtectionCode, so a rewrite can be checked for keeping them and their
// order.
constexpr const char* OTHER_SECTIONS =
    "Directory:\n  HomeDirectory: /srv/orvane\n"
    "Backend:\n  GatehousePortNumber: 8090\n";

// True only for a code the generator could produce: the fixed length and no character outside the
// alphabet. This tells a fresh code from a stored one such as Stored-Code-42, which contains the
// excluded letter o.
bool is_generated_code(const std::string& code) {
  return code.size() == ENROLLMENT_CODE_LENGTH && code.find_first_not_of(ENROLLMENT_CODE_ALPHABET) == std::string::npos;
}

// Lists a mapping's keys in the order yaml-cpp yields them, which is file order, so the rewritten
// file's layout can be compared.
std::vector<std::string> root_keys(const YAML::Node& root) {
  std::vector<std::string> keys;
  for (const auto& entry : root) keys.push_back(entry.first.as<std::string>());
  return keys;
}

class ProtectionCodeTest : public ::testing::Test {
 protected:
  // A clock the test moves by hand.
  std::shared_ptr<DateTime> now_ = std::make_shared<DateTime>(NOW);
  // Captures the shared pointer rather than the time, so the manager reads whatever *now_ holds at
  // each call; tests move time by assigning through now_.
  ProtectionCodeManager::Clock clock() const {
    return [now = now_] { return *now; };
  }
  // Prefixes the fixed sections; an empty argument leaves the file with no ProtectionCode section.
  void write_config(const std::string& protection_code) {
    test::write_file(path_, OTHER_SECTIONS + protection_code);
  }
  YAML::Node stored() const { return YAML::LoadFile(path_.string()); }

  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "orvane-center.yaml";
};

// A usable stored code is kept and the file left byte for byte. The bound is inclusive, so a code
// exactly seven days old survives. Offsets are folded to UTC, so 21:00+09:00 reads as 12:00, a Z
// time keeps its half second, and a time in the future is kept.
TEST_F(ProtectionCodeTest, StartUpKeepsAUsableStoredCode) {
  struct Case {
    const char* name;
    std::string generated_at;
    DateTime expected;
  };
  const Case cases[] = {
      {"a day old", "2026-01-09T12:00:00+00:00", *DateTime::from_civil(2026, 1, 9, 12, 0, 0)},
      {"exactly seven days", "2026-01-03T12:00:00+00:00", *DateTime::from_civil(2026, 1, 3, 12, 0, 0)},
      {"offset ahead of UTC", "2026-01-03T21:00:00+09:00", *DateTime::from_civil(2026, 1, 3, 12, 0, 0)},
      {"Z and fraction", "2026-01-09T11:59:59.5Z", *DateTime::from_civil(2026, 1, 9, 11, 59, 59, 500000000)},
      {"in the future", "2026-02-01T00:00:00-05:00", *DateTime::from_civil(2026, 2, 1, 5, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_config("ProtectionCode:\n  Code: Stored-Code-42\n  GeneratedAt: \"" + c.generated_at + "\"\n");
    const std::string before = test::read_file(path_);
    ProtectionCodeManager manager(path_.string(), clock());
    EXPECT_EQ(manager.current_code().value(), "Stored-Code-42");
    EXPECT_EQ(manager.generated_at(), c.expected);
    EXPECT_EQ(test::read_file(path_), before);  // not rewritten
  }
}

// Each case yields a freshly generated code timed at NOW, and the file is rewritten with
// ProtectionCode last, holding exactly Code and GeneratedAt. A time one nanosecond past the limit,
// a plain number as Code, a time without zone or not a date, a non-mapping section or a missing
// part all count as unusable; an extra key in the section is dropped on rewrite.
TEST_F(ProtectionCodeTest, StartUpReplacesAnUnusableCodeAndWritesIt) {
  const std::pair<const char*, std::string> cases[] = {
      {"older by a nanosecond", "ProtectionCode:\n  Code: old\n  GeneratedAt: 2026-01-03T11:59:59.999999999Z\n"},
      {"seven days old", "ProtectionCode:\n  Code: old\n  GeneratedAt: 2026-01-02T00:00:00+00:00\n"},
      {"third key dropped", "ProtectionCode:\n  Code: old\n  GeneratedAt: 2025-01-01T00:00:00Z\n  Extra: 1\n"},
      {"empty code", "ProtectionCode:\n  Code: \"\"\n  GeneratedAt: 2026-01-09T00:00:00Z\n"},
      {"code not text", "ProtectionCode:\n  Code: 12345\n  GeneratedAt: 2026-01-09T00:00:00Z\n"},
      {"missing code", "ProtectionCode:\n  GeneratedAt: 2026-01-09T00:00:00Z\n"},
      {"time without zone", "ProtectionCode:\n  Code: old\n  GeneratedAt: 2026-01-09T00:00:00\n"},
      {"time not a date", "ProtectionCode:\n  Code: old\n  GeneratedAt: yesterday\n"},
      {"not a mapping", "ProtectionCode: [old]\n"},
      {"no section", ""},
  };
  for (const auto& [name, section] : cases) {
    SCOPED_TRACE(name);
    write_config(section);
    ProtectionCodeManager manager(path_.string(), clock());
    const std::string code = manager.current_code().value();
    EXPECT_TRUE(is_generated_code(code)) << code;
    EXPECT_EQ(manager.generated_at(), NOW);

    const YAML::Node root = stored();
    EXPECT_EQ(root_keys(root), (std::vector<std::string>{"Directory", "Backend", "ProtectionCode"}));
    EXPECT_EQ(root["Directory"]["HomeDirectory"].as<std::string>(), "/srv/orvane");
    EXPECT_EQ(root_keys(root["ProtectionCode"]), (std::vector<std::string>{"Code", "GeneratedAt"}));
    EXPECT_EQ(root["ProtectionCode"]["Code"].as<std::string>(), code);
    // The new time is written in UTC with a +00:00 offset and no fraction when its nanoseconds are
    // zero.
    EXPECT_EQ(root["ProtectionCode"]["GeneratedAt"].as<std::string>(), "2026-01-10T12:00:00+00:00");
  }
}

// With no file the code lives only in memory and no file is created. A root that is a sequence has
// no place for the section, so regenerate still returns a code but the file stays as it was.
TEST_F(ProtectionCodeTest, UnreadableFileGivesACodeInMemoryOnly) {
  const std::filesystem::path missing = dir_ / "missing.yaml";
  ProtectionCodeManager manager(missing.string(), clock());
  EXPECT_TRUE(is_generated_code(manager.current_code().value()));
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(manager.config_path(), missing.string());

  // A document that cannot take the section is left as it was.
  test::write_file(path_, "- a\n- b\n");
  ProtectionCodeManager on_list(path_.string(), clock());
  EXPECT_TRUE(is_generated_code(on_list.regenerate().value()));
  EXPECT_EQ(test::read_file(path_), "- a\n- b\n");
}

// A file that fails to parse, through a duplicate key anywhere, a second document or bytes that
// are not UTF-8, does not give up its stored code even though the section itself is well formed; a
// new code timed at NOW is used instead.
TEST_F(ProtectionCodeTest, StoredCodeInAFileThatCannotBeParsedIsNotTakenOver) {
  const std::string usable = "ProtectionCode:\n  Code: Stored-Code-42\n  GeneratedAt: \"2026-01-09T12:00:00+00:00\"\n";
  const std::pair<const char*, std::string> cases[] = {
      {"key twice in another section", std::string("Extra:\n  k: 1\n  k: 2\n") + usable},
      {"key twice beside the code", usable + "  Note: a\n  Note: b\n"},
      {"second document", usable + "---\nOther: 1\n"},
      {"not UTF-8", usable + "Extra: caf\xE9\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    test::write_file(path_, text);
    ProtectionCodeManager manager(path_.string(), clock());
    EXPECT_TRUE(is_generated_code(manager.current_code().value())) << manager.current_code().value();
    EXPECT_EQ(manager.generated_at(), NOW);
    EXPECT_EQ(test::read_file(path_), text);  // the rewrite fails the same way
  }
}

// At exactly NOW plus the maximum age the first code still holds; one nanosecond later verify
// rotates before comparing, so the old code fails, and the new time is the clock's, stored with
// nine fractional digits.
TEST_F(ProtectionCodeTest, RotatesOnlyAfterSevenDaysAndChecksTheCodeInForce) {
  write_config("");
  ProtectionCodeManager manager(path_.string(), clock());
  const std::string first = manager.current_code().value();

  *now_ = DateTime{NOW.seconds + ENROLLMENT_CODE_MAX_AGE, 0};
  EXPECT_EQ(manager.current_code().value(), first);
  EXPECT_TRUE(manager.verify(first));

  *now_ = DateTime{NOW.seconds + ENROLLMENT_CODE_MAX_AGE, 1};
  EXPECT_FALSE(manager.verify(first));  // rotated before the comparison
  const std::string second = manager.current_code().value();
  EXPECT_NE(second, first);
  EXPECT_EQ(manager.generated_at(), *now_);
  EXPECT_EQ(stored()["ProtectionCode"]["Code"].as<std::string>(), second);
  EXPECT_EQ(stored()["ProtectionCode"]["GeneratedAt"].as<std::string>(), "2026-01-17T12:00:00.000000001+00:00");
}

// Each regenerate gives a new code, only the latest verifies, and the file holds the latest.
TEST_F(ProtectionCodeTest, RegenerateReplacesAtOnce) {
  write_config("");
  ProtectionCodeManager manager(path_.string(), clock());
  const std::string first = manager.regenerate().value();
  const std::string second = manager.regenerate().value();
  EXPECT_NE(first, second);
  EXPECT_FALSE(manager.verify(first));
  EXPECT_TRUE(manager.verify(second));
  EXPECT_EQ(stored()["ProtectionCode"]["Code"].as<std::string>(), second);
}

// The stored code was made twelve hours before NOW, so it is in force; a change of case, a shorter
// or longer text, a leading space and the empty string all fail.
TEST_F(ProtectionCodeTest, VerifyWantsTheExactBytes) {
  write_config("ProtectionCode:\n  Code: AbcDEF23\n  GeneratedAt: 2026-01-10T00:00:00Z\n");
  ProtectionCodeManager manager(path_.string(), clock());
  EXPECT_TRUE(manager.verify("AbcDEF23"));
  for (const char* presented : {"abcDEF23", "AbcDEF2", "AbcDEF234", " AbcDEF23", ""}) {
    EXPECT_FALSE(manager.verify(presented)) << presented;
  }
}

// The alphabet's size is pinned and none of the eight listed characters may appear in it; two
// codes generated in a row differ.
TEST(GenerateCode, UsesTheAlphabetOnly) {
  EXPECT_EQ(ENROLLMENT_CODE_ALPHABET.size(), 54u);
  for (char excluded : std::string_view("ILOilo01")) {
    EXPECT_EQ(ENROLLMENT_CODE_ALPHABET.find(excluded), std::string_view::npos) << excluded;
  }
  const std::string a = generate_code().value();
  EXPECT_TRUE(is_generated_code(a)) << a;
  EXPECT_NE(a, generate_code().value());
}

// Z and T may be lower case, and ±hh:mm offsets are folded into UTC, so midnight at +09:00 becomes
// 15:00 on the previous day; up to nine fractional digits are kept. A missing zone or seconds, a
// dot without digits, an offset without its colon or with hour 24, month 13 and trailing space are
// refused.
TEST(ParseRfc3339, OffsetsAndForms) {
  const std::pair<const char*, std::optional<DateTime>> cases[] = {
      {"2025-06-30T14:05:09Z", DateTime::from_civil(2025, 6, 30, 14, 5, 9)},
      {"2025-06-30t14:05:09z", DateTime::from_civil(2025, 6, 30, 14, 5, 9)},
      {"2025-06-30T23:05:09+09:00", DateTime::from_civil(2025, 6, 30, 14, 5, 9)},
      {"2025-06-30T08:35:09-05:30", DateTime::from_civil(2025, 6, 30, 14, 5, 9)},
      {"2025-07-01T00:00:00+09:00", DateTime::from_civil(2025, 6, 30, 15, 0, 0)},
      {"2025-06-30T14:05:09.123456789+00:00", DateTime::from_civil(2025, 6, 30, 14, 5, 9, 123456789)},
      {"2025-06-30T14:05:09", std::nullopt},
      {"2025-06-30T14:05Z", std::nullopt},
      {"2025-06-30T14:05:09.Z", std::nullopt},
      {"2025-06-30T14:05:09+0900", std::nullopt},
      {"2025-06-30T14:05:09+24:00", std::nullopt},
      {"2025-13-30T14:05:09Z", std::nullopt},
      {"2025-06-30T14:05:09Z ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_rfc3339(text), expected) << text;
}

}  // namespace
}  // namespace orvane::gatehouse
