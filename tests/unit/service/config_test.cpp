/*
 * Tests two parts of the daemon configuration: placeholder substitution in render_template, and
 * reading the configuration file with load_config. Each LoadConfig test gets a fresh temporary
 * directory with a home path and a config file path, fills them through write_file and
 * supervisor_config_yaml, and then calls load_config. The expectations cover the resolved paths,
 * ports and defaults, and the creation of the logs directory. They also cover rendering the
 * optional Quickwit template into the home directory, replacing that file whole, the error text
 * each failing step returns, and the UTF-8 check on the template.
 */
#include "service/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/paths.h"
#include "support/supervisor_setup.h"

namespace fs = std::filesystem;
using namespace orvane;
using orvane::test::read_file;
using orvane::test::TempDir;
using orvane::test::write_file;

namespace {

// One row of the render table: the template, the home directory and port passed in, and the exact
// text render_template must return, with name labelling a failed row.
struct RenderCase {
  const char* name;
  std::string templ;
  std::string home;
  std::uint16_t port;
  std::string expected;
};

TEST(RenderTemplate, ReplacesEveryPlaceholderInOrder) {
  const RenderCase cases[] = {
      {"windows home", "{ORVANE_HOME_URI}|{ORVANE_HOME_PATH}|{ORVANE_HOME}|{QUICKWIT_PORT}",
       "C:\\ProgramData\\Orvane Center", 7280,
       "file:///C:/ProgramData/Orvane Center|C:/ProgramData/Orvane Center|C:/ProgramData/Orvane Center|7280"},
      {"trailing backslash", "{ORVANE_HOME_URI}x {ORVANE_HOME}x", "D:\\Orvane\\", 1,
       "file:///D:/Orvane/x D:/Orvane/x"},
      {"forward slashes kept", "{ORVANE_HOME_PATH}", "C:/Orvane", 1, "C:/Orvane"},
      {"posix home", "{ORVANE_HOME_URI}/idx {ORVANE_HOME}", "/srv/orvane center", 1,
       "file:///srv/orvane center/idx /srv/orvane center"},
      {"repeated placeholders", "{QUICKWIT_PORT}-{QUICKWIT_PORT} {ORVANE_HOME}{ORVANE_HOME}", "/h", 65535,
       "65535-65535 /h/h"},
      {"no placeholders", "version: 0.8\nrest: {}\n", "/h", 80, "version: 0.8\nrest: {}\n"},
      {"port without leading zeros", "p={QUICKWIT_PORT}", "/h", 80, "p=80"},
  };
  // EXPECT_EQ does not abort, so every row runs and each failure names its row.
  for (const auto& c : cases) {
    EXPECT_EQ(service::render_template(c.templ, c.home, c.port), c.expected) << c.name;
  }
}

// Members are initialised in declaration order, so tmp exists before home and config are built
// from it.
class LoadConfig : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path config = tmp / "orvane-center.yaml";
  // The four values are the Quickwit, Gatehouse, Passkeep and proxy ports, in the order the
  // assertions below read them back.
  test::SupervisorPorts ports{7280, 8081, 8083, 443};
};

TEST_F(LoadConfig, ResolvesFieldsAndCreatesHomeWithLogs) {
  // The empty third argument gives a file without a retention value, so retention_days must stay
  // empty and log_generations falls back to 4.
  write_file(config, test::supervisor_config_yaml(home, ports, ""));
  auto cfg = service::load_config(config.string());
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->home_directory, home.string());
  EXPECT_EQ(cfg->config_path, config.string());
  EXPECT_TRUE(fs::is_directory(home / "logs"));
  EXPECT_EQ(cfg->log_dir, home / "logs");
  EXPECT_EQ(cfg->quickwit_config, home / "quickwit_config.yaml");
  EXPECT_FALSE(fs::exists(cfg->quickwit_config));  // no template: nothing written
  EXPECT_EQ(cfg->index_config, home / "quickwit_index_config.yaml");
  EXPECT_FALSE(cfg->retention_days);
  EXPECT_EQ(cfg->log_generations, 4u);
  EXPECT_EQ(cfg->quickwit_port, 7280);
  EXPECT_EQ(cfg->gatehouse_port, 8081);
  EXPECT_EQ(cfg->passkeep_port, 8083);
  EXPECT_EQ(cfg->proxy_port, 443);
  // bin_dir is only required to be filled in, not to have a particular value.
  EXPECT_FALSE(cfg->bin_dir.empty());
}

TEST_F(LoadConfig, RendersTemplateAndKeepsOptionalValues) {
  // The home directory must exist before the template can be written into it.
  fs::create_directories(home);
  write_file(home / "quickwit_config_template.yaml", "uri: {ORVANE_HOME_URI}\nport: {QUICKWIT_PORT}\n");
  std::string text = test::supervisor_config_yaml(home, ports, "45", "LogRotation:\n  Generations: 0\n");
  // Swaps the 26-character name "quickwit_index_config.yaml" for an absolute path, checking that
  // an absolute index config path is kept as given instead of being joined to home.
  text.replace(text.find("quickwit_index_config.yaml"), 26, "/abs/index.yaml");
  write_file(config, text);
  auto cfg = service::load_config(config.string());
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(read_file(home / "quickwit_config.yaml"), "uri: file://" + home.string() + "\nport: 7280\n");
  EXPECT_EQ(cfg->index_config, fs::path("/abs/index.yaml"));
  EXPECT_EQ(cfg->retention_days, 45u);
  // An explicit Generations of 0 is kept, not replaced by the default 4.
  EXPECT_EQ(cfg->log_generations, 0u);
}

// The rendered file is replaced whole, never rewritten in place: a reader that
// holds the previous file (here: a second link to it) keeps it intact, and the
// file keeps its permission bits.
TEST_F(LoadConfig, RenderedFileIsReplacedWhole) {
  // The home directory is created first because the template and the old rendered file live in it.
  fs::create_directories(home);
  write_file(home / "quickwit_config_template.yaml", "port: {QUICKWIT_PORT}\n");
  write_file(config, test::supervisor_config_yaml(home, ports));
  const fs::path rendered = home / "quickwit_config.yaml";
  write_file(rendered, "previous content\n");
  fs::permissions(rendered, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The hard link shares the old file's data, so it would show the new text too if load_config
  // truncated and rewrote the file instead of replacing it.
  fs::create_hard_link(rendered, home / "held.yaml");
  auto cfg = service::load_config(config.string());
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(read_file(rendered), "port: 7280\n");
  EXPECT_EQ(read_file(home / "held.yaml"), "previous content\n");
  // The permissions set above must carry over to the replacement file.
  EXPECT_EQ(fs::status(rendered).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(LoadConfig, FailsWithTheStepsOwnMessage) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string expected_part;
  };
  // The cases share the fixture's files and run in order: the first leaves no config file, and the
  // later ones write it again before making their own change.
  const Case cases[] = {
      {"missing file", [&] { fs::remove(config); }, "No such file"},
      {"missing key the supervisor never uses",
       [&] {
         auto t = test::supervisor_config_yaml(home, ports);
         // Replaces the DatabaseFilePath entry with an unrelated key; load_config must still
         // reject the file for lacking it.
         t.replace(t.find("  DatabaseFilePath"), 36, "  Other: x\n");
         write_file(config, t);
       },
       "missing field `DatabaseFilePath`"},
      {"template is a directory",
       [&] {
         write_file(config, test::supervisor_config_yaml(home, ports));
         // A directory at the template path must make reading fail rather than count as an absent
         // template.
         fs::create_directories(home / "quickwit_config_template.yaml");
       },
       "directory"},
  };
  for (const auto& c : cases) {
    c.prepare();
    auto cfg = service::load_config(config.string());
    ASSERT_FALSE(cfg) << c.name;
    // The check only needs expected_part somewhere in the message; the whole message is printed
    // when it is missing.
    EXPECT_NE(cfg.error().message.find(c.expected_part), std::string::npos) << c.name << ": " << cfg.error().message;
  }
}

TEST_F(LoadConfig, RefusesATemplateThatIsNotUtf8) {
  fs::create_directories(home);
  write_file(config, test::supervisor_config_yaml(home, ports));
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // Each row overwrites the template in the same home and reruns load_config. Valid bytes must be
  // copied unchanged into the rendered file, and invalid ones must fail with exactly the message
  // checked below.
  const Case cases[] = {
      {"ascii", "rest:\n  listen_port: 7280\n", true},
      {"two to four byte forms", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"stray continuation byte", "a\x80", false},
      {"sequence cut at the end", "a\xE2\x82", false},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate half", "\xED\xA0\x80", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  for (const auto& c : cases) {
    write_file(home / "quickwit_config_template.yaml", c.bytes);
    auto cfg = service::load_config(config.string());
    if (c.valid) {
      ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().message;
      // These templates contain no placeholders, so the rendered file equals the input bytes.
      EXPECT_EQ(read_file(home / "quickwit_config.yaml"), c.bytes) << c.name;
    } else {
      ASSERT_FALSE(cfg) << c.name;
      EXPECT_EQ(cfg.error().message, "stream did not contain valid UTF-8") << c.name;
    }
  }
}

}  // namespace
