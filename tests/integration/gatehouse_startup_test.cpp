// The authorization server's start-up against a register database file that
// is there but is not a database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/gatehouse_installation.h"
#include "support/paths.h"
#include "support/process.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::MatchesRegex;

// Each case puts a different kind of non-database in place of the register file, and both expect
// the same SQLite reason text.
TEST(GatehouseStartup, DatabaseFileThatIsNotADatabaseEndsWithTheCertAuthLine) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    std::string reason;
  };
  const Case cases[] = {
      {"text file", [](const fs::path& db) { test::write_file(db, "not a database\n"); }, "file is not a database"},
      {"damaged header",
       [](const fs::path& db) { test::write_file(db, std::string("SQLite format 3") + std::string(8192, '\0')); },
       "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::GatehouseInstallation inst(test::free_port());
    // The installation's prepared database is removed first so the spoiled content is the whole
    // file.
    fs::remove(inst.database);
    c.spoil(inst.database);
    // The bytes before the start are kept to show that the server leaves the file untouched.
    const auto before = test::read_file(inst.database);

    auto p = inst.start();
    EXPECT_EQ(p->wait_exit(20s), 1);
    // MatchesRegex matches the whole stderr, so this single timestamped ERROR line must be all the
    // server writes there before exiting with 1.
    EXPECT_THAT(p->stderr_text(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ERROR "
                                               "Failed to connect to DB for cert auth: " +
                                               c.reason + "\n"));
    EXPECT_EQ(p->stdout_text(), "");
    EXPECT_EQ(test::read_file(inst.database), before);  // left as it was
  }
}

}  // namespace
}  // namespace orvane
