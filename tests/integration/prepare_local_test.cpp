// The local installation script: what it creates, with which modes, and that a
// second run keeps what exists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "common/sqlite_pool.h"
#include "support/paths.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Runs the local preparation script against a temporary directory and checks the installation it
// builds under "Orvane Center": four files with exact permission bits, a configuration with the
// home placeholder filled in, and a database holding seven role rows. run_prepare passes the
// target through ORVANE_LOCAL and throws away the script's output, so only its exit status is
// compared. mode_of reads the permission bits for the table of cases. The second half changes the
// database and the configuration, runs the script again and requires every change and both key
// files to be unchanged.
int run_prepare(const fs::path& local) {
  // Single quotes keep a path with spaces, such as "Orvane Center", as one shell word. std::system
  // returns the raw wait status, which is 0 only when the script exits normally with code 0.
  std::string command = "ORVANE_LOCAL='" + local.string() + "' bash '" +
                        (test::source_dir() / "scripts/prepare-local.sh").string() + "' >/dev/null 2>&1";
  return std::system(command.c_str());
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // A file that cannot be examined yields 0, which matches no expected mode, so the comparison in
  // the test fails.
  if (::stat(p.c_str(), &st) != 0) return 0;
  // Masking with 0777 drops the file type and the setuid, setgid and sticky bits, so a value such
  // as 0600 is compared with the permissions only.
  return st.st_mode & 0777;
}

TEST(PrepareLocal, CreatesInstallationOnceAndKeepsIt) {
  test::TempDir dir;
  fs::path local = dir / "local";
  fs::path home = local / "Orvane Center";
  ASSERT_EQ(run_prepare(local), 0);

  struct Case {
    std::string file;
    unsigned mode;
  } cases[] = {
      {"orvane-center.yaml", 0600}, {"orvane-center.db", 0600}, {"server_key.pem", 0600}, {"server_cert.pem", 0644}};
  for (const auto& c : cases) {
    EXPECT_TRUE(fs::exists(home / c.file)) << c.file;
    EXPECT_EQ(mode_of(home / c.file), c.mode) << c.file;
  }
  std::string config = test::read_file(home / "orvane-center.yaml");
  EXPECT_NE(config.find("HomeDirectory: '" + home.string() + "'"), std::string::npos) << config;
  EXPECT_EQ(config.find("@HOME@"), std::string::npos);

  auto pool = db::Pool::open("sqlite:" + (home / "orvane-center.db").string());
  ASSERT_TRUE(pool) << pool.error().message;
  auto roles = (*pool)->query("SELECT count(*) AS n FROM role");
  ASSERT_TRUE(roles) << roles.error().message;
  EXPECT_EQ(*(*roles)[0].get("n"), db::Value{std::int64_t{7}});

  // A second run keeps the database (with its new rows), the keys and the
  // configuration as they are.
  ASSERT_TRUE((*pool)->execute("INSERT INTO user (uuid) VALUES ('kept.user.orvane.local')"));
  // The added ProtectionCode section makes the file differ from anything the script writes, so an
  // overwrite on the second run shows in the final comparison.
  test::write_file(home / "orvane-center.yaml", config + "ProtectionCode:\n  Code: x\n");
  std::string key = test::read_file(home / "server_key.pem");
  std::string cert = test::read_file(home / "server_cert.pem");
  ASSERT_EQ(run_prepare(local), 0);
  auto users = (*pool)->query("SELECT count(*) AS n FROM user");
  ASSERT_TRUE(users);
  EXPECT_EQ(*(*users)[0].get("n"), db::Value{std::int64_t{1}});
  EXPECT_EQ(test::read_file(home / "server_key.pem"), key);
  EXPECT_EQ(test::read_file(home / "server_cert.pem"), cert);
  EXPECT_EQ(test::read_file(home / "orvane-center.yaml"), config + "ProtectionCode:\n  Code: x\n");
}

}  // namespace
}  // namespace orvane
