// A register database for benchmarks, made the way the installation makes
// it: install/schema.sql and install/seed.sql, then `extra_sql`, applied to a
// new file in a fresh temporary directory that goes away with the object.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orvane::bench {

struct RegisterFile {
  std::filesystem::path dir;
  std::filesystem::path path;

  explicit RegisterFile(const std::string& extra_sql = "") {
    char pattern[] = "/tmp/orvane-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    path = dir / "register.db";
    std::string script;
    for (const char* file : {"/install/schema.sql", "/install/seed.sql"}) {
      std::ifstream in(std::string(ORVANE_SOURCE_DIR) + file);
      std::stringstream text;
      text << in.rdbuf();
      script += text.str();
    }
    script += extra_sql;
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
  }
  ~RegisterFile() { std::filesystem::remove_all(dir); }
  RegisterFile(const RegisterFile&) = delete;
  RegisterFile& operator=(const RegisterFile&) = delete;

  std::string address() const { return "sqlite:" + path.string(); }
};

}  // namespace orvane::bench
