/*
 * Tests load_dotenv, which fills the process environment from a .env file. Each case writes a file
 * into a fresh TempDir, calls load_dotenv on a directory, and reads the variables back through
 * getenv. EnvScope unsets every variable a case names, so neither the parent environment nor an
 * earlier case can decide the outcome. The cases cover how a single line is parsed and where
 * reading stops, that variables already set are kept, the upward search that stops at the nearest
 * file, and start directories that are missing or unreadable.
 */
#include "common/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <unistd.h>

#include "support/paths.h"

namespace orvane {
namespace {

using test::TempDir;
using test::write_file;

// Maps getenv's null pointer to nullopt, so an unset variable and one set to the empty string
// compare differently in EXPECT_EQ.
std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Clears the variables a case uses, before and after it.
struct EnvScope {
  std::vector<std::string> names;
  // Unsetting up front matters because load_dotenv keeps any value that is already set, so a
  // leftover would hide what the file says.
  explicit EnvScope(std::vector<std::string> n) : names(std::move(n)) {
    for (auto& x : names) unsetenv(x.c_str());
  }
  // The destructor also runs when an ASSERT returns early from the test, so a failing case still
  // leaves nothing behind.
  ~EnvScope() {
    for (auto& x : names) unsetenv(x.c_str());
  }
};

TEST(Dotenv, LineForms) {
  struct Case {
    const char* line;
    const char* name;
    std::optional<std::string> value;  // nothing: stays unset
    bool stops = false;                // the line cannot be read: the lines after it are not read
  };
  // Every line is written between DOTENV_T_BEFORE=1 and DOTENV_T_AFTER=ok. For "DOTENV_T_NOEQ",
  // stops is true, so BEFORE must read "1" while AFTER stays unset: reading ends at the bad line
  // but keeps what came before it.
  const Case cases[] = {
      {"DOTENV_T_PLAIN=abc", "DOTENV_T_PLAIN", "abc"},
      {"  DOTENV_T_SPACED =  a b  ", "DOTENV_T_SPACED", "a b"},
      {"DOTENV_T_EMPTY=", "DOTENV_T_EMPTY", ""},
      {"DOTENV_T_EQ=a=b==", "DOTENV_T_EQ", "a=b=="},
      {"DOTENV_T_DQ=\"x # y\"", "DOTENV_T_DQ", "x # y"},
      {"DOTENV_T_SQ='q'  # note", "DOTENV_T_SQ", "q"},
      {"DOTENV_T_COMMENT=value # note", "DOTENV_T_COMMENT", "value"},
      {"DOTENV_T_HASH=a#b", "DOTENV_T_HASH", "a#b"},
      {"export DOTENV_T_EXPORT=1", "DOTENV_T_EXPORT", "1"},
      {"DOTENV_T_CRLF=v\r", "DOTENV_T_CRLF", "v"},
      {"# DOTENV_T_COMMENTED=1", "DOTENV_T_COMMENTED", std::nullopt},
      {"", "DOTENV_T_BLANK", std::nullopt},
      {"DOTENV_T_NOEQ", "DOTENV_T_NOEQ", std::nullopt, true},
      {"DOTENV_T_BAD NAME=1", "DOTENV_T_BAD NAME", std::nullopt, true},
      {"DOTENV_T_OPEN=\"unclosed", "DOTENV_T_OPEN", std::nullopt, true},
      {"DOTENV_T_TRAIL=\"x\" y", "DOTENV_T_TRAIL", std::nullopt, true},
      {"=novalue", "DOTENV_T_NONAME", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // BEFORE and AFTER are cleared in every round, because a value left set by the previous case
    // would block this case's file from setting them.
    EnvScope scope({c.name, "DOTENV_T_BEFORE", "DOTENV_T_AFTER"});
    TempDir dir;
    write_file(dir / ".env", "DOTENV_T_BEFORE=1\n" + std::string(c.line) + "\nDOTENV_T_AFTER=ok\n");
    load_dotenv(dir.path());
    EXPECT_EQ(env(c.name), c.value);
    EXPECT_EQ(env("DOTENV_T_BEFORE"), "1");
    EXPECT_EQ(env("DOTENV_T_AFTER"), c.stops ? std::nullopt : std::optional<std::string>("ok"));
  }
}

TEST(Dotenv, SetVariablesAreNeverReplaced) {
  EnvScope scope({"DOTENV_T_SET", "DOTENV_T_NEW", "DOTENV_T_SET_EMPTY"});
  setenv("DOTENV_T_SET", "from-parent", 1);
  // An empty value still counts as set, so the file's "x" must not replace it.
  setenv("DOTENV_T_SET_EMPTY", "", 1);
  TempDir dir;
  write_file(dir / ".env", "DOTENV_T_SET=from-file\nDOTENV_T_SET_EMPTY=x\nDOTENV_T_NEW=1\nDOTENV_T_NEW=2\n");
  load_dotenv(dir.path());
  EXPECT_EQ(env("DOTENV_T_SET"), "from-parent");
  EXPECT_EQ(env("DOTENV_T_SET_EMPTY"), "");
  EXPECT_EQ(env("DOTENV_T_NEW"), "1");  // the first line sets it, the second finds it set
}

TEST(Dotenv, SearchesUpwardAndReadsOnlyTheNearestFile) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // directories (relative to the root) holding a .env
    bool env_dir_in_start;           // a directory named .env where the search starts
    std::optional<std::string> expected;
  };
  // Each listed directory gets a .env that sets DOTENV_T_WHERE to its own path relative to root,
  // and the search starts at a/b. With {"a", ""}, for example, the answer is "a", because a is
  // reached before the root.
  const Case cases[] = {
      {"in start directory", {"a/b", "a", ""}, false, "a/b"},
      {"in parent", {"a", ""}, false, "a"},
      {"in grandparent", {""}, false, ""},
      {"directory named .env skipped", {"a"}, true, "a"},
      {"none found", {}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvScope scope({"DOTENV_T_WHERE", "DOTENV_T_ONLY_ROOT"});
    TempDir root;
    std::filesystem::create_directories(root / "a/b");
    for (const auto& f : c.files) {
      // Only the root's file sets DOTENV_T_ONLY_ROOT, so seeing it shows that the search read past
      // a nearer file.
      std::string extra = f.empty() ? "DOTENV_T_ONLY_ROOT=1\n" : "";
      write_file(root.path() / f / ".env", "DOTENV_T_WHERE=" + f + "\n" + extra);
    }
    // A directory named .env must not count as the file; the search goes on upward and reaches
    // a/.env.
    if (c.env_dir_in_start) std::filesystem::create_directory(root / "a/b/.env");
    load_dotenv(root / "a/b");
    EXPECT_EQ(env("DOTENV_T_WHERE"), c.expected);
    // Only the first file found is read.
    bool root_read = c.expected == std::optional<std::string>("");
    EXPECT_EQ(env("DOTENV_T_ONLY_ROOT").has_value(), root_read);
  }
}

TEST(Dotenv, UnreadableOrMissingStartIsIgnored) {
  EnvScope scope({"DOTENV_T_X"});
  TempDir dir;
  load_dotenv(dir / "does/not/exist");  // walks up from a missing directory without failing
  std::filesystem::create_directory(dir / "locked");
  write_file(dir / "locked/.env", "DOTENV_T_X=1\n");
  // Removing every permission bit makes the file exist but impossible to open for a normal user.
  std::filesystem::permissions(dir / "locked/.env", std::filesystem::perms::none);
  load_dotenv(dir / "locked");
  // Root can open a file whatever its mode bits, so the check is skipped when the tests run as
  // root.
  if (::geteuid() != 0) {
    EXPECT_EQ(env("DOTENV_T_X"), std::nullopt);
  }
  std::filesystem::permissions(dir / "locked/.env", std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace orvane
