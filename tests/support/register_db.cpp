/*
 * Builds a register database file by running the installation's schema script and then its seed
 * script through SQLite, closing the handle on every path.
 */
#include "support/register_db.h"

#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include "support/paths.h"

namespace orvane::test {

void create_register_database(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails, so the handle is closed here as
    // well.
    sqlite3_close(db);
    throw std::runtime_error("cannot create " + path.string());
  }
  for (const char* file : {"install/schema.sql", "install/seed.sql"}) {
    const std::string script = read_file(source_dir() / file);
    char* message = nullptr;
    if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = std::string(file) + ": " + (message ? message : "?");
      // sqlite3_exec allocates the message with SQLite's allocator, so it is freed with
      // sqlite3_free once it has been copied into text.
      sqlite3_free(message);
      sqlite3_close(db);
      throw std::runtime_error(text);
    }
  }
  sqlite3_close(db);
}

}  // namespace orvane::test
