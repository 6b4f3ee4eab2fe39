// A register database made the way the installation makes it: the schema and
// the seed rows from install/, in a file the test owns.
#pragma once

#include <filesystem>

namespace orvane::test {

// Creates the file with install/schema.sql and install/seed.sql applied;
// throws std::runtime_error when SQLite refuses.
void create_register_database(const std::filesystem::path& path);

}  // namespace orvane::test
