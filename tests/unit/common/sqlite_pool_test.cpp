#include "common/sqlite_pool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/paths.h"

namespace orvane::db {
namespace {

namespace fs = std::filesystem;

// Creates an empty database file the way an installation does, outside the pool.
void create_database(const fs::path& path, const char* script = "") {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, script, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

template <class Pred>
bool wait_until(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class SqlitePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    create_database(path_, "CREATE TABLE t (k TEXT NOT NULL PRIMARY KEY, v);");
  }
  std::shared_ptr<Pool> open(std::size_t max = 10) {
    auto pool = Pool::open("sqlite:" + path_.string(), max);
    EXPECT_TRUE(pool) << pool.error().message;
    return pool ? *pool : nullptr;
  }
  test::TempDir dir_;
  fs::path path_ = dir_ / "register.db";
};

TEST(SqlitePoolOpen, MissingFileFailsAndIsNotCreated) {
  test::TempDir dir;
  for (std::string prefix : {"sqlite:", "sqlite://"}) {
    fs::path path = dir / "absent.db";
    auto pool = Pool::open(prefix + path.string() + "?mode=rwc");
    ASSERT_FALSE(pool) << prefix;
    EXPECT_EQ(pool.error().message, "unable to open database file");
    EXPECT_FALSE(fs::exists(path)) << prefix;
  }
}

TEST(SqlitePoolOpen, WhatIsNotADatabaseFailsAtOnce) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;  // empty: opens
  };
  const Case cases[] = {
      {"text file", [](const fs::path& p) { test::write_file(p, "Directory:\n  HomeDirectory: x\n"); },
       "file is not a database"},
      {"page of zeros after the header",
       [](const fs::path& p) { test::write_file(p, std::string("SQLite format 3") + std::string(4096, '\0')); },
       "file is not a database"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "unable to open database file"},
      {"empty file (an empty database)", [](const fs::path& p) { test::write_file(p, ""); }, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto path = dir / ("db" + std::to_string(n++));
    c.make(path);
    auto pool = Pool::open("sqlite:" + path.string());
    if (c.error.empty()) {
      EXPECT_TRUE(pool) << c.name << ": " << pool.error().message;
    } else {
      ASSERT_FALSE(pool) << c.name;
      EXPECT_EQ(pool.error().message, c.error) << c.name;
    }
  }
}

TEST(SqlitePoolOpen, AddressForms) {
  test::TempDir dir;
  fs::path path = dir / "a.db";
  create_database(path);
  struct Case {
    std::string address;
    bool ok;
  } cases[] = {
      {"sqlite:" + path.string(), true},
      {"sqlite://" + path.string(), true},
      {"sqlite://" + path.string() + "?mode=rwc", true},
      {"sqlite:" + path.string() + "?", true},
      {path.string(), false},
      {"postgres://" + path.string(), false},
      {"sqlite:", false},
      {"sqlite://?x=1", false},
  };
  for (const auto& c : cases) {
    auto pool = Pool::open(c.address);
    EXPECT_EQ(bool(pool), c.ok) << c.address;
  }
}

TEST_F(SqlitePoolTest, StorageClassesReadBack) {
  auto pool = open();
  struct Case {
    std::string key;
    Value value;
  } cases[] = {
      {"int", Value{std::int64_t{-9007199254740993}}},
      {"real", Value{2.5}},
      {"text", Value{std::string("h\xC3\xA9llo")}},
      {"text-nul", Value{std::string("a\0b", 3)}},
      {"empty-text", Value{std::string()}},
      {"blob", Value{Blob{0, 1, 255}}},
      {"empty-blob", Value{Blob{}}},
      {"null", Value{Null{}}},
  };
  for (const auto& c : cases) {
    auto n = pool->execute("INSERT INTO t (k, v) VALUES (?, ?)", {bind(c.key), c.value});
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 1);
  }
  for (const auto& c : cases) {
    auto row = pool->query_optional("SELECT v, k AS key FROM t WHERE k = ?", {bind(c.key)});
    ASSERT_TRUE(row) << row.error().message;
    ASSERT_TRUE(*row) << c.key;
    ASSERT_NE((*row)->get("v"), nullptr);
    EXPECT_EQ(*(*row)->get("v"), c.value) << c.key;
    EXPECT_EQ(*(*row)->get("key"), Value{c.key});
    EXPECT_EQ((*row)->get("k"), nullptr);
    EXPECT_EQ((*row)->columns(), (std::vector<std::string>{"v", "key"}));
  }
}

TEST_F(SqlitePoolTest, BindHelpers) {
  auto pool = open();
  std::optional<std::string> none;
  std::optional<int> seven = 7;
  struct Case {
    Value bound;
    Value stored;
  } cases[] = {
      {bind(true), Value{std::int64_t{1}}},
      {bind(false), Value{std::int64_t{0}}},
      {db::bind(none), Value{Null{}}},
      {db::bind(seven), Value{std::int64_t{7}}},
      {bind("c"), Value{std::string("c")}},
      {bind(std::string_view("sv")), Value{std::string("sv")}},
  };
  for (const auto& c : cases) {
    auto row = pool->query_optional("SELECT ? AS v", {c.bound});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(*(*row)->get("v"), c.stored);
  }
  // A boolean compares equal to the integers SQLite keeps for TRUE/FALSE.
  auto row = pool->query_optional("SELECT (? = TRUE) AS t, (? = FALSE) AS f", {bind(true), bind(false)});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(*(*row)->get("t"), Value{std::int64_t{1}});
  EXPECT_EQ(*(*row)->get("f"), Value{std::int64_t{1}});
}

TEST_F(SqlitePoolTest, ErrorsCarrySqliteMessage) {
  auto pool = open();
  ASSERT_TRUE(pool->execute("INSERT INTO t (k) VALUES ('a')"));
  struct Case {
    std::string sql;
    std::vector<Value> params;
    std::string message;
  } cases[] = {
      {"INSERT INTO t (k) VALUES ('a')", {}, "UNIQUE constraint failed: t.k"},
      {"SELECT * FROM nowhere", {}, "no such table: nowhere"},
      {"SELEC 1", {}, "near \"SELEC\": syntax error"},
      {"SELECT ?", {}, "statement takes 1 parameters but 0 were given"},
      {"SELECT 1; SELECT 2", {}, "only one statement can be run at a time"},
  };
  for (const auto& c : cases) {
    auto r = pool->execute(c.sql, c.params);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().message, c.message) << c.sql;
  }
  // A trailing semicolon or comment is not a second statement; the failed
  // statements above left the connection usable.
  auto rows = pool->query("SELECT k FROM t; -- done");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->size(), 1u);
  auto script = pool->execute_script("CREATE TABLE u (x); CREATE TABLE u (x);");
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().message, "table u already exists");
}

TEST_F(SqlitePoolTest, CachedStatementsRebindEachRun) {
  auto pool = open(1);
  for (int i = 0; i < 200; ++i) {
    // More distinct statements than the cache holds, each run twice.
    std::string sql = "INSERT INTO t (k, v) VALUES (?, " + std::to_string(i % 100) + ")";
    ASSERT_TRUE(pool->execute(sql, {bind("k" + std::to_string(i))}));
  }
  auto rows = pool->query("SELECT count(*) AS n, sum(v) AS s FROM t");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*(*rows)[0].get("n"), Value{std::int64_t{200}});
  EXPECT_EQ(*(*rows)[0].get("s"), Value{std::int64_t{2 * 4950}});
  // A query interrupted after its first row leaves the statement reusable.
  for (int i = 0; i < 3; ++i) {
    auto first = pool->query_optional("SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(*(*first)->get("k"), Value{std::string("k0")});
  }
}

TEST_F(SqlitePoolTest, EveryConnectionWaitsOnBusyDatabase) {
  auto pool = open(3);
  std::vector<Pool::Lease> leases;
  for (int i = 0; i < 3; ++i) {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    leases.push_back(std::move(*lease));
  }
  EXPECT_EQ(pool->open_connections(), 3u);
  for (auto& lease : leases) {
    auto rows = lease.query("PRAGMA busy_timeout");
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_EQ((*rows)[0].values()[0], Value{std::int64_t{5000}});
  }
}

TEST_F(SqlitePoolTest, ConcurrentWritersAllSucceed) {
  auto pool = open(4);
  constexpr int THREADS = 8, ROWS = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROWS; ++i) {
        auto r = pool->execute("INSERT INTO t (k, v) VALUES (?, ?)",
                               {bind(std::to_string(t) + "-" + std::to_string(i)), bind(t)});
        if (!r) ++failures;
        auto q = pool->query("SELECT count(*) FROM t WHERE v = ?", {bind(t)});
        if (!q || q->size() != 1 || (*q)[0].values()[0] != Value{std::int64_t{i + 1}}) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool->open_connections(), 4u);
  auto rows = pool->query("SELECT count(*) FROM t");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].values()[0], Value{std::int64_t{THREADS * ROWS}});
}

TEST_F(SqlitePoolTest, CallerWaitsForBusyConnectionAndSeesCommittedWork) {
  auto pool = open(1);
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  ASSERT_TRUE(lease->execute("BEGIN IMMEDIATE"));
  ASSERT_TRUE(lease->execute("INSERT INTO t (k) VALUES ('x')"));

  Result<std::vector<Row>> seen = fail("not run");
  std::thread reader([&] { seen = pool->query("SELECT count(*) FROM t"); });
  ASSERT_TRUE(wait_until([&] { return pool->waiting() == 1; }));
  EXPECT_EQ(pool->open_connections(), 1u);
  ASSERT_TRUE(lease->execute("COMMIT"));
  { auto done = std::move(*lease); }
  reader.join();
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ((*seen)[0].values()[0], Value{std::int64_t{1}});
}

TEST_F(SqlitePoolTest, LeaseLeftInTransactionIsRolledBack) {
  auto pool = open(1);
  {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(lease->execute("BEGIN"));
    ASSERT_TRUE(lease->execute("INSERT INTO t (k) VALUES ('lost')"));
  }
  auto rows = pool->query("SELECT count(*) FROM t");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ((*rows)[0].values()[0], Value{std::int64_t{0}});
  // And the connection accepts a new transaction.
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  EXPECT_TRUE(lease->execute("BEGIN"));
}

TEST_F(SqlitePoolTest, OptionsRunStatementsOnEveryNewConnection) {
  create_database(path_, "CREATE TABLE parent (id TEXT PRIMARY KEY); "
                         "CREATE TABLE child (id TEXT, parent_id TEXT REFERENCES parent(id));");
  auto plain = open();
  ASSERT_TRUE(plain->execute("INSERT INTO child VALUES ('c0', 'nobody')"));
  auto pool = Pool::open("sqlite:" + path_.string(), PoolOptions{.on_connect = {"PRAGMA foreign_keys = ON"}});
  ASSERT_TRUE(pool) << pool.error().message;
  // Two connections at once: the second is opened on demand and gets the setting too.
  auto first = (*pool)->acquire();
  auto second = (*pool)->acquire();
  ASSERT_TRUE(first && second);
  for (auto* lease : {&*first, &*second}) {
    auto refused = lease->execute("INSERT INTO child VALUES ('c1', 'nobody')");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "FOREIGN KEY constraint failed");
  }
  auto bad = Pool::open("sqlite:" + path_.string(), PoolOptions{.on_connect = {"PRAGMA nonsense("}});
  EXPECT_FALSE(bad);
}

TEST_F(SqlitePoolTest, AcquireGivesUpAfterItsTimeout) {
  auto pool = Pool::open("sqlite:" + path_.string(),
                         PoolOptions{.max_connections = 1, .acquire_timeout = std::chrono::milliseconds(50)});
  ASSERT_TRUE(pool);
  auto held = (*pool)->acquire();
  ASSERT_TRUE(held);
  auto waited = (*pool)->acquire();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "timed out waiting for a database connection");
  EXPECT_EQ((*pool)->waiting(), 0u);
}

TEST_F(SqlitePoolTest, ExpiredConnectionsAreReplaced) {
  // Every connection outlives a zero lifetime: it is closed when given back.
  auto short_lived = Pool::open("sqlite:" + path_.string(), PoolOptions{.max_lifetime = std::chrono::milliseconds(0)});
  ASSERT_TRUE(short_lived);
  ASSERT_TRUE((*short_lived)->query("SELECT 1"));
  EXPECT_EQ((*short_lived)->open_connections(), 0u);
  ASSERT_TRUE((*short_lived)->query("SELECT 1"));

  // An idle connection past its limit is closed instead of handed out; a new one takes its place.
  auto idle = Pool::open("sqlite:" + path_.string(), PoolOptions{.idle_timeout = std::chrono::milliseconds(0)});
  ASSERT_TRUE(idle);
  auto lease = (*idle)->acquire();
  ASSERT_TRUE(lease);
  EXPECT_EQ((*idle)->open_connections(), 1u);
  EXPECT_TRUE(lease->query("SELECT 1"));
}

}  // namespace
}  // namespace orvane::db
