/*
 * Exercises the SQLite connection pool from outside: opening by address, reading back each storage
 * class, binding, error text, statement caching, blocking and awaited calls, read snapshots, the
 * shared write queue with its batched commits, waiting on another connection's lock, leases and
 * connection lifetimes. Raw sqlite3 connections opened beside the pool play another process that
 * holds locks, commits or renames columns. A Worker thread running an io_context stands in for a
 * server's request worker, so coroutine results are waited on through futures. Many tests poll the
 * pool's counters (queued_writes, busy_waits, waiting) through wait_until to know that a call has
 * reached a given state before the test acts.
 */
#include "common/sqlite_pool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "support/paths.h"

namespace orvane::db {
namespace {

namespace fs = std::filesystem;

// Creates an empty database file the way an installation does, outside the pool.
void create_database(const fs::path& path, const char* script = "") {
  // ASSERT_EQ inside a void helper returns only from the helper, not from the calling test, so a
  // failed open is recorded but the test goes on without the file.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  // The default empty script runs no statement; the call then only checks that the database opened
  // with create rights.
  ASSERT_EQ(sqlite3_exec(db, script, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Spins, yielding the thread, until pred holds or ten seconds pass, then returns false so that the
// caller's ASSERT fails instead of the test hanging; a condition already true returns at once.
template <class Pred>
bool wait_until(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Each test gets a fresh temporary directory holding register.db with table t, a text primary key
// k and an untyped column v; open() wraps Pool::open with this file's address.
class SqlitePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    create_database(path_, "CREATE TABLE t (k TEXT NOT NULL PRIMARY KEY, v);");
  }
  // max goes to Pool::open as its second argument, which later tests treat as the most connections
  // the pool may hold (open(3) then three leases gives open_connections 3); a failed open is
  // reported with the pool's message and yields nullptr.
  std::shared_ptr<Pool> open(std::size_t max = 10) {
    auto pool = Pool::open("sqlite:" + path_.string(), max);
    EXPECT_TRUE(pool) << pool.error().message;
    return pool ? *pool : nullptr;
  }
  test::TempDir dir_;
  // Members are initialised in declaration order, so dir_ must stay declared before path_, which
  // is built from it.
  fs::path path_ = dir_ / "register.db";
};

// Both prefixes, even with mode=rwc, which in SQLite's URI form asks for the file to be created,
// must fail with SQLite's open error and leave no file behind.
TEST(SqlitePoolOpen, MissingFileFailsAndIsNotCreated) {
  test::TempDir dir;
  // Both passes use the same path; since the first must not create it, the second also starts from
  // an absent file.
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
  // n numbers the files db0, db1 and so on, so each case gets its own path in the shared
  // directory.
  int n = 0;
  for (const auto& c : cases) {
    auto path = dir / ("db" + std::to_string(n++));
    c.make(path);
    auto pool = Pool::open("sqlite:" + path.string());
    // A failing case must fail in Pool::open itself, so the pool reads the file while opening
    // rather than leaving the error to the first statement; an empty file is accepted as an empty
    // database.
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
    // execute gives the changed-row count, 1 for each single-row insert; text-nul checks that the
    // embedded zero byte keeps all 3 bytes.
    auto n = pool->execute("INSERT INTO t (k, v) VALUES (?, ?)", {bind(c.key), c.value});
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 1);
  }
  for (const auto& c : cases) {
    // The alias key checks that rows are keyed by the result-column names: get finds "key",
    // returns nullptr for the table's own name k, and columns() lists the names in select order.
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

// bind turns booleans into the integers 1 and 0, an empty optional into Null and a filled one into
// its value, and a literal or string_view into owned text; each is echoed by SELECT ? to see what
// SQLite stored.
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

// SQLite's own error text is passed through unchanged; a wrong parameter count and a second
// statement in one call are refused with the texts listed here.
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
  // execute_script runs several statements in one call and reports the failing one's text, here
  // the second CREATE of u.
  auto script = pool->execute_script("CREATE TABLE u (x); CREATE TABLE u (x);");
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().message, "table u already exists");
}

// open(1) sends every call through one connection and so through one statement cache. i % 100
// makes 100 distinct texts, each run twice; a stale key binding on a reused statement would repeat
// a key and fail the UNIQUE check in the loop, and sum(v) is 2 × (0 + … + 99) = 2 × 4950 = 9900.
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
    // query_optional keeps only the first row; running the same text three times and getting k0
    // each time shows the statement is reset after being stopped early.
    auto first = pool->query_optional("SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(*(*first)->get("k"), Value{std::string("k0")});
  }
}

// A cached "SELECT *" names the columns the table has at each run: after a
// column is added (by this pool or by another connection) or renamed.
TEST_F(SqlitePoolTest, CachedStatementNamesTheColumnsAfterASchemaChange) {
  auto pool = open(1);
  ASSERT_TRUE(pool->execute("INSERT INTO t (k, v) VALUES ('a', 1)"));
  const std::string sql = "SELECT * FROM t";
  // Returns an empty list when the row is missing, so the EXPECT_EQ below fails instead of
  // dereferencing an empty result.
  auto columns = [&] {
    auto row = pool->query_optional(sql);
    EXPECT_TRUE(row && *row);
    return row && *row ? (**row).columns() : std::vector<std::string>{};
  };
  EXPECT_EQ(columns(), (std::vector<std::string>{"k", "v"}));
  ASSERT_TRUE(pool->execute_script("ALTER TABLE t ADD COLUMN w"));
  EXPECT_EQ(columns(), (std::vector<std::string>{"k", "v", "w"}));
  // The rename goes through a separate raw connection, so the pool's cached statement must notice
  // a schema change that it did not make itself.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(other, "ALTER TABLE t RENAME COLUMN w TO x", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(columns(), (std::vector<std::string>{"k", "v", "x"}));
}

// A second connection, as another process would hold it, with the whole
// database locked until release() or its end.
class ExclusiveLock {
 public:
  // BEGIN EXCLUSIVE takes the lock at once; the tests rely on it stalling both the pool's reads
  // and its writes until release(). Failures are EXPECTs, so the constructor always finishes.
  explicit ExclusiveLock(const fs::path& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }
  ~ExclusiveLock() { release(); }
  // db_ is cleared after closing, so a release() followed by the destructor closes only once;
  // COMMIT's result is not checked.
  void release() {
    if (!db_) return;
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// One thread running an io_context, as a request worker of a server.
class Worker {
 public:
  // thread_ is declared last, so ioc_ and guard_ exist before run() starts; the work guard keeps
  // run() from returning while no work is queued.
  Worker() : thread_([this] { ioc_.run(); }) {}
  // Resetting the guard lets run() return once queued handlers have finished, and only then is the
  // thread joined.
  ~Worker() {
    guard_.reset();
    thread_.join();
  }
  template <class T>
  std::future<T> spawn(Task<T> task) {
    // use_future makes co_spawn return a future that receives the task's result, or its exception,
    // when the coroutine ends on the worker thread.
    return boost::asio::co_spawn(ioc_, std::move(task), boost::asio::use_future);
  }
  // Whether the worker runs other work now (it is not asleep in a call).
  bool answers() {
    // With one thread running ioc_, the posted handler runs only when no other handler holds that
    // thread; a ready future within 30 s means awaited database calls are not blocking it.
    std::promise<void> ran;
    boost::asio::post(ioc_, [&] { ran.set_value(); });
    return ran.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{ioc_.get_executor()};
  std::thread thread_;
};

Value count_of(Pool& pool) {
  auto rows = pool.query("SELECT count(*) FROM t");
  EXPECT_TRUE(rows && rows->size() == 1);
  // The single column of the single row; after a recorded failure a default Value is returned
  // instead.
  return rows && rows->size() == 1 ? (*rows)[0].values()[0] : Value{};
}

TEST_F(SqlitePoolTest, AwaitedCallsGiveWhatTheBlockingOnesGive) {
  auto pool = open(2);
  Worker worker;
  // run blocks the test thread on the future while the coroutine runs on the worker thread.
  auto run = [&](auto task) { return worker.spawn(std::move(task)).get(); };
  const std::vector<Value> a = {bind("a"), bind(1)};
  auto inserted = run(pool->co_execute("INSERT INTO t (k, v) VALUES (?, ?)", a));
  ASSERT_TRUE(inserted) << inserted.error().message;
  EXPECT_EQ(*inserted, 1);
  auto duplicate = run(pool->co_execute("INSERT INTO t (k, v) VALUES (?, ?)", a));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message, "UNIQUE constraint failed: t.k");

  // A change given to the read call still runs (on the write queue).
  auto returned = run(pool->co_query("INSERT INTO t (k, v) VALUES ('b', 2) RETURNING k"));
  ASSERT_TRUE(returned) << returned.error().message;
  ASSERT_EQ(returned->size(), 1u);
  EXPECT_EQ(*(*returned)[0].get("k"), Value{std::string("b")});

  auto rows = run(pool->co_query("SELECT k FROM t ORDER BY k"));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  const std::vector<Value> none = {bind("none")};
  auto missing = run(pool->co_query_optional("SELECT k FROM t WHERE k = ?", none));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto bad = run(pool->co_query("SELECT * FROM nowhere"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no such table: nowhere");

  // A transaction's function runs on one connection; left open, it is rolled back.
  auto left_open = run(pool->co_transaction([](Pool::Lease& tx) -> Result<int> {
    // The function returns 7 with BEGIN IMMEDIATE still open; the result is delivered but the
    // insert of 'lost' is rolled back, so the count stays at the 2 rows a and b.
    if (auto begun = tx.execute("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
    if (auto done = tx.execute("INSERT INTO t (k) VALUES ('lost')"); !done) return std::unexpected(done.error());
    return 7;
  }));
  ASSERT_TRUE(left_open);
  EXPECT_EQ(*left_open, 7);
  EXPECT_EQ(count_of(*pool), Value{std::int64_t{2}});
}

TEST_F(SqlitePoolTest, QueuedWriteWaitsForAnotherProcessesLockWithoutHoldingTheWorker) {
  auto pool = open(2);
  ASSERT_TRUE(pool->execute("INSERT INTO t (k) VALUES ('before')"));
  Worker worker;
  ExclusiveLock lock(path_);
  const std::vector<Value> row = {bind("queued")};
  // The write joins the pool's queue while the read goes to a read connection; both meet the
  // exclusive lock.
  auto write = worker.spawn(pool->co_execute("INSERT INTO t (k) VALUES (?)", row));
  auto read = worker.spawn(pool->co_query("SELECT k FROM t ORDER BY k"));
  // Both wait on the lock, and meanwhile the worker serves other work.
  ASSERT_TRUE(wait_until([&] { return pool->queued_writes() == 1 && pool->busy_waits() >= 2; }));
  EXPECT_TRUE(worker.answers());
  lock.release();
  auto written = write.get();
  ASSERT_TRUE(written) << written.error().message;
  auto rows = read.get();
  ASSERT_TRUE(rows) << rows.error().message;
  // At least one row: the read may run before or after the queued write commits.
  EXPECT_GE(rows->size(), 1u);
  // 2 rows are 'before' and 'queued'.
  EXPECT_EQ(count_of(*pool), Value{std::int64_t{2}});
}

// Two counts of t read in one snapshot.
struct TwoCounts {
  Value first, second;
};
// between runs after the first count and before the second, so a test can change the database in
// the middle of one snapshot; a missing row is reported as fail("no count").
Result<TwoCounts> two_counts(Pool::Snapshot& read, const std::function<void()>& between = [] {}) {
  auto first = read.query_optional("SELECT count(*) FROM t");
  if (!first) return std::unexpected(first.error());
  between();
  auto second = read.query_optional("SELECT count(*) FROM t");
  if (!second) return std::unexpected(second.error());
  if (!*first || !*second) return fail("no count");
  return TwoCounts{(*first)->values()[0], (*second)->values()[0]};
}

TEST_F(SqlitePoolTest, ReadSnapshotWaitsForAnotherProcessesLockWithoutHoldingTheWorker) {
  auto pool = open(2);
  ASSERT_TRUE(pool->execute("INSERT INTO t (k) VALUES ('a')"));
  Worker worker;
  ExclusiveLock lock(path_);
  auto read = worker.spawn(pool->co_read_snapshot([](Pool::Snapshot& read) { return two_counts(read); }));
  // The snapshot waits on the read threads, and meanwhile the worker serves other work.
  ASSERT_TRUE(wait_until([&] { return pool->busy_waits() >= 1; }));
  EXPECT_TRUE(worker.answers());
  lock.release();
  auto counts = read.get();
  ASSERT_TRUE(counts) << counts.error().message;
  // Both counts are 1, the row 'a', since nothing else is written while the lock holds.
  EXPECT_EQ(counts->first, Value{std::int64_t{1}});
  EXPECT_EQ(counts->second, Value{std::int64_t{1}});
}

TEST_F(SqlitePoolTest, ReadSnapshotSeesOneStateOfTheDatabase) {
  auto pool = open(2);
  ASSERT_TRUE(pool->execute("INSERT INTO t (k) VALUES ('a')"));
  // Another process's write, begun before the snapshot and committed between its two reads.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // BEGIN IMMEDIATE leaves this connection with an uncommitted insert of 'b' and the right to
  // write, before the snapshot begins.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t (k) VALUES ('b')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  int commit_between = SQLITE_OK;
  Worker worker;
  auto counts = worker
                    .spawn(pool->co_read_snapshot([&](Pool::Snapshot& read) {
                      return two_counts(read, [&] {
                        // commit_between is written on the worker thread and read only after
                        // .get() returns, which orders the two accesses.
                        commit_between = sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
                      });
                    }))
                    .get();
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(counts->first, Value{std::int64_t{1}});
  // The second count equals the first (1), so 'b' stays invisible for the whole snapshot.
  EXPECT_EQ(counts->second, counts->first);
  // The write could not commit while the snapshot read; it does once it has ended.
  EXPECT_EQ(commit_between, SQLITE_BUSY);
  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  // 2 rows: 'a' and the now committed 'b'.
  EXPECT_EQ(count_of(*pool), Value{std::int64_t{2}});

  // A snapshot only reads: a change fails and is not made.
  auto changed = worker
                     .spawn(pool->co_read_snapshot([](Pool::Snapshot& read) -> Status {
                       // RETURNING makes this insert look like a query; the snapshot still refuses
                       // it, and the count stays at 2.
                       auto done = read.query("INSERT INTO t (k) VALUES ('c') RETURNING k");
                       if (!done) return std::unexpected(done.error());
                       return {};
                     }))
                     .get();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "statement changes the database");
  EXPECT_EQ(count_of(*pool), Value{std::int64_t{2}});
}

TEST_F(SqlitePoolTest, WriteLockedOutPastTheBusyLimitFailsWithSqlitesText) {
  // This overload takes PoolOptions; a 100 ms busy limit makes writes give up while the lock is
  // still held.
  auto pool = Pool::open("sqlite:" + path_.string(), PoolOptions{.busy_timeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(pool);
  Worker worker;
  {
    ExclusiveLock lock(path_);  // held until both writes have failed
    const std::vector<Value> row = {bind("late")};
    auto awaited = worker.spawn((*pool)->co_execute("INSERT INTO t (k) VALUES (?)", row));
    // The blocking call runs on the test thread while the awaited one runs on the worker, so both
    // wait on the lock at once and both fail after the limit.
    auto blocking = (*pool)->execute("INSERT INTO t (k) VALUES ('late too')");
    auto first = awaited.get();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "database is locked");
    ASSERT_FALSE(blocking);
    EXPECT_EQ(blocking.error().message, "database is locked");
  }
  // 0 rows: the fixture's table starts empty and both inserts failed.
  EXPECT_EQ(count_of(**pool), Value{std::int64_t{0}});
  // The pool writes again once the lock is gone.
  EXPECT_TRUE((*pool)->execute("INSERT INTO t (k) VALUES ('after')"));
}

TEST_F(SqlitePoolTest, WritesTakeTurnsInArrivalOrder) {
  // Three pools on the same file (as a server opens them) share one queue.
  auto options = PoolOptions{.busy_timeout = std::chrono::minutes(5)};
  std::vector<std::shared_ptr<Pool>> pools;
  for (int i = 0; i < 3; ++i) {
    auto pool = Pool::open("sqlite:" + path_.string(), options);
    ASSERT_TRUE(pool);
    pools.push_back(*pool);
  }
  Worker worker;
  constexpr int WRITES = 24;
  std::vector<std::future<Result<std::int64_t>>> awaited;
  std::vector<std::thread> blocking;
  // rows is sized once and never resized, so the references held by the blocking threads and the
  // awaited calls stay valid.
  std::vector<std::vector<Value>> rows(WRITES);
  {
    // Held while the writes arrive one after the other, so each is queued
    // before the next one is made.
    ExclusiveLock lock(path_);
    std::size_t queued = 0;
    for (int i = 0; i < WRITES; ++i) {
      Pool& pool = *pools[i % 3];
      rows[i] = {bind("w" + std::to_string(i)), bind(i)};
      // Even writes are awaited on the worker, odd writes block their own thread, mixing both
      // paths on one queue.
      if (i % 2 == 0) {
        awaited.push_back(worker.spawn(pool.co_execute("INSERT INTO t (k, v) VALUES (?, ?)", rows[i])));
      } else {
        blocking.emplace_back([p = &pool, &rows, i] {
          EXPECT_TRUE(p->execute("INSERT INTO t (k, v) VALUES (?, ?)", rows[i]));
        });
      }
      ++queued;
      // Waits until the queued counts summed over all three pools reach the number of writes made,
      // so write i has joined the queue before write i + 1 is made.
      ASSERT_TRUE(wait_until([&] {
        std::size_t n = 0;
        for (auto& p : pools) n += p->queued_writes();
        return n == queued;
      }));
    }
  }
  for (auto& f : awaited) EXPECT_TRUE(f.get());
  for (auto& t : blocking) t.join();
  auto order = pools[0]->query("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(order);
  ASSERT_EQ(order->size(), static_cast<std::size_t>(WRITES));
  // Rows in rowid order must carry v = 0, 1, …, 23, so the queue committed in arrival order across
  // the three pools.
  for (int i = 0; i < WRITES; ++i) EXPECT_EQ((*order)[i].values()[0], Value{std::int64_t{i}}) << i;
}

TEST_F(SqlitePoolTest, ReplacedDatabaseFileIsPickedUp) {
  auto pool = open(3);
  ASSERT_TRUE(pool->execute("INSERT INTO t (k) VALUES ('old')"));
  // Every connection of the pool has the old file open.
  {
    std::vector<Pool::Lease> leases;
    // Holding all three leases at once forces three connections open on the old file; they go back
    // to the pool at the end of the block.
    for (int i = 0; i < 3; ++i) leases.push_back(std::move(*pool->acquire()));
  }
  const fs::path fresh = dir_ / "fresh.db";
  create_database(fresh, "CREATE TABLE t (k TEXT NOT NULL PRIMARY KEY, v); INSERT INTO t (k) VALUES ('new');");
  // The rename replaces the path while the pool's connections still have the old file open.
  fs::rename(fresh, path_);

  Worker worker;
  for (int i = 0; i < 3; ++i) {
    // Every round must see only 'new', so each of the pool's connections reads the replacement
    // file.
    auto rows = worker.spawn(pool->co_query("SELECT k FROM t WHERE k IN ('old', 'new')")).get();
    ASSERT_TRUE(rows && rows->size() == 1) << i;
    EXPECT_EQ(*(*rows)[0].get("k"), Value{std::string("new")});
    const std::vector<Value> row = {bind("written" + std::to_string(i))};
    auto written = worker.spawn(pool->co_execute("INSERT INTO t (k) VALUES (?)", row)).get();
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_TRUE(pool->execute("UPDATE t SET v = 1"));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE v = 1", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  // 4 rows with v = 1: 'new' plus the three 'written' rows, so every write landed in the
  // replacement file.
  EXPECT_EQ(sqlite3_column_int(s, 0), 4);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

TEST_F(SqlitePoolTest, EveryConnectionWaitsOnBusyDatabase) {
  auto pool = open(3);
  std::vector<Pool::Lease> leases;
  for (int i = 0; i < 3; ++i) {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    leases.push_back(std::move(*lease));
  }
  // Three leases held at once keep three connections open, one per reader thread below.
  EXPECT_EQ(pool->open_connections(), 3u);
  ExclusiveLock lock(path_);
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (auto& lease : leases) {
    // Each thread uses its own lease; leases is not changed while the threads run, so the
    // references stay valid.
    readers.emplace_back([&lease, &failures] {
      if (!lease.query("SELECT count(*) FROM t")) ++failures;
    });
  }
  // Each connection found the database locked and waits rather than failing.
  ASSERT_TRUE(wait_until([&] { return pool->busy_waits() >= 3; }));
  lock.release();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(SqlitePoolTest, ConcurrentWritersAllSucceed) {
  auto pool = open(4);
  constexpr int THREADS = 8, ROWS = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // 8 threads × 50 rows on at most 4 connections. After each insert a thread counts its own rows
  // and expects i + 1, so an acknowledged insert is seen by the next query even on another
  // connection.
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
  // The pool never opened more than the 4 connections it was given.
  EXPECT_LE(pool->open_connections(), 4u);
  auto rows = pool->query("SELECT count(*) FROM t");
  ASSERT_TRUE(rows);
  // 8 × 50 = 400 rows in all.
  EXPECT_EQ((*rows)[0].values()[0], Value{std::int64_t{THREADS * ROWS}});
}

// Writes made one after another while another connection locks the
// database, each queued before the next is made. The first is running (it
// has met the lock) before the second is made, so it runs alone; the rest
// wait side by side on the queue until the lock ends.
class QueuedWrites {
 public:
  QueuedWrites(std::vector<std::shared_ptr<Pool>> pools, Worker& worker)
      : pools_(std::move(pools)), worker_(worker) {}
  // The unique_ptr keeps each Queued at one address while writes_ grows; the spawned task is given
  // its sql and params.
  void add(Pool& pool, std::string sql, std::vector<Value> params = {}) {
    auto& w = writes_.emplace_back(std::make_unique<Queued>(Queued{std::move(sql), std::move(params), {}}));
    w->result = worker_.spawn(pool.co_execute(w->sql, w->params));
    queued();
  }
  // Statements written together (co_execute_all): "ok 0", or the index of
  // the one that failed and its text ("#1 ...").
  void add_together(Pool& pool, std::vector<std::string> sqls) {
    auto& w = writes_.emplace_back(std::make_unique<Queued>(Queued{{}, {}, {}}));
    w->together = std::move(sqls);
    // Every statement refers to w->params, an empty list; the unique_ptr keeps those pointers
    // valid as more writes are added.
    for (const auto& sql : w->together) w->statements.push_back({.sql = sql, .params = &w->params});
    w->result = worker_.spawn(together(pool, w->statements));
    queued();
  }
  // co_execute_all sets failed_at to the index of the failing statement; e.g. a refused second
  // statement gives "#1 UNIQUE constraint failed: t.k", and success gives 0, reported as "ok 0".
  static Task<Result<std::int64_t>> together(Pool& pool, std::span<const Pool::Statement> statements) {
    std::size_t failed_at = 0;
    auto done = co_await pool.co_execute_all(statements, &failed_at);
    if (!done) co_return std::unexpected(Error{"#" + std::to_string(failed_at) + " " + done.error().message});
    co_return 0;
  }
  void add_transaction(Pool& pool, std::string sql) {
    auto& w = writes_.emplace_back(std::make_unique<Queued>(Queued{std::move(sql), {}, {}}));
    // The function reads its sql through a reference to the Queued, which the unique_ptr keeps in
    // place.
    w->result = worker_.spawn(pool.co_transaction([&w = *w](Pool::Lease& tx) { return tx.execute(w.sql); }));
    queued();
  }
  // The results in the order the writes were made.
  std::vector<Result<std::int64_t>> results() {
    std::vector<Result<std::int64_t>> out;
    for (auto& w : writes_) out.push_back(w->result.get());
    return out;
  }
  template <class F>
  std::uint64_t total(F f) {
    std::uint64_t n = 0;
    for (auto& p : pools_) n += f(*p);
    return n;
  }

 private:
  struct Queued {
    std::string sql;
    std::vector<Value> params;
    std::future<Result<std::int64_t>> result;
    std::vector<std::string> together{};
    std::vector<Pool::Statement> statements{};
  };
  // Waits until the queue holds every write made so far. For the first write it also waits until
  // busy_waits rises past its starting value: that write is running and has met the lock, so the
  // later ones queue behind it instead of joining it.
  void queued() {
    const std::size_t n = writes_.size();
    ASSERT_TRUE(wait_until([&] { return total([](Pool& p) { return p.queued_writes(); }) == n; }));
    if (n == 1) ASSERT_TRUE(wait_until([&] { return total([](Pool& p) { return p.busy_waits(); }) > busy_before_; }));
  }
  std::vector<std::shared_ptr<Pool>> pools_;
  Worker& worker_;
  // busy_before_ is declared after pools_, so the initialiser sums over pools that are already
  // set.
  std::uint64_t busy_before_ = total([](Pool& p) { return p.busy_waits(); });
  std::vector<std::unique_ptr<Queued>> writes_;
};

// A failed open is recorded and skipped, so callers check the size of the returned list.
std::vector<std::shared_ptr<Pool>> open_pools(const fs::path& path, int n, PoolOptions options) {
  std::vector<std::shared_ptr<Pool>> pools;
  for (int i = 0; i < n; ++i) {
    auto pool = Pool::open("sqlite:" + path.string(), options);
    EXPECT_TRUE(pool) << pool.error().message;
    if (pool) pools.push_back(*pool);
  }
  return pools;
}

std::string message_of(const Result<std::int64_t>& r) { return r ? "ok " + std::to_string(*r) : r.error().message; }

// A new database at `path` whose table t refuses the key 'abort' (the
// statement fails) and the key 'rollback' (the whole transaction ends), and
// one pool on it.
std::vector<std::shared_ptr<Pool>> refusing_database(const fs::path& path) {
  // The loops call this once per case, so each case starts from a fresh file and no rows carry
  // over.
  fs::remove(path);
  create_database(path,
                  "CREATE TABLE t (k TEXT NOT NULL PRIMARY KEY, v);"
                  "CREATE TRIGGER refuse BEFORE INSERT ON t WHEN NEW.k = 'abort'"
                  " BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                  "CREATE TRIGGER undo BEFORE INSERT ON t WHEN NEW.k = 'rollback'"
                  " BEGIN SELECT RAISE(ROLLBACK, 'rolled back'); END;");
  return open_pools(path, 1, PoolOptions{.busy_timeout = std::chrono::minutes(5)});
}

// The keys of table t in the order they were stored.
std::vector<std::string> keys_in_order(Pool& pool) {
  std::vector<std::string> keys;
  auto rows = pool.query("SELECT k FROM t ORDER BY rowid");
  EXPECT_TRUE(rows);
  if (rows)
    for (auto& row : *rows) keys.push_back(std::get<std::string>(row.values()[0]));
  return keys;
}

TEST_F(SqlitePoolTest, QueuedWritesShareCommitsInArrivalOrderWithTheirOwnResults) {
  auto pools = open_pools(path_, 3, PoolOptions{.busy_timeout = std::chrono::minutes(5)});
  ASSERT_EQ(pools.size(), 3u);
  Worker worker;
  QueuedWrites writes(pools, worker);
  constexpr int INSERTS = 40;
  std::vector<std::string> expected;
  {
    ExclusiveLock lock(path_);
    for (int i = 0; i < INSERTS; ++i) {
      // The 40 inserts rotate over three pools; each inserts one row and expects "ok 1".
      writes.add(*pools[i % 3], "INSERT INTO t (k, v) VALUES (?, ?)", {bind("w" + std::to_string(i)), bind(i)});
      expected.push_back("ok 1");
      if (i == 5) {  // changed-row counts are each statement's own
        // After w0 to w5, v holds 0 to 5, so v < 3 matches 3 rows; the delete after it matches
        // none.
        writes.add(*pools[0], "UPDATE t SET v = v WHERE v < ?", {bind(3)});
        expected.push_back("ok 3");
        writes.add(*pools[1], "  -- nothing to do\n delete FROM t WHERE k = 'none'");
        expected.push_back("ok 0");
      }
      if (i == 20) {  // a transaction runs alone and splits the batch
        // After w0 to w20, v < 10 matches 10 rows.
        writes.add_transaction(*pools[2], "UPDATE t SET v = v WHERE v < 10");
        expected.push_back("ok 10");
      }
    }
  }
  std::vector<std::string> got;
  for (auto& r : writes.results()) got.push_back(message_of(r));
  EXPECT_EQ(got, expected);
  // All but the first write and the transaction shared commits.
  EXPECT_EQ(writes.total([](Pool& p) { return p.batched_writes(); }), expected.size() - 2);
  auto order = pools[0]->query("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(order);
  ASSERT_EQ(order->size(), static_cast<std::size_t>(INSERTS));
  for (int i = 0; i < INSERTS; ++i) EXPECT_EQ((*order)[i].values()[0], Value{std::int64_t{i}}) << i;
}

// A statement that fails inside a shared transaction, as alone: with SQLite's
// text; the others of the batch are committed. When the failure ends the
// whole transaction, every write of the batch runs again alone: none is
// acknowledged from the transaction that was rolled back.
TEST_F(SqlitePoolTest, FailingWriteInABatchFailsAloneWithSqlitesText) {
  struct Case {
    const char* name;
    const char* failing;
    const char* text;
    std::uint64_t batched;
  };
  // batched counts the four writes after 'first' that shared a commit; when the failure rolls the
  // whole transaction back, they run again alone and batched is 0.
  const Case cases[] = {
      {"constraint", "INSERT INTO t (k) VALUES ('a')", "UNIQUE constraint failed: t.k", 4},
      {"no such table", "INSERT INTO nowhere (k) VALUES ('x')", "no such table: nowhere", 4},
      {"trigger aborts", "INSERT INTO t (k) VALUES ('abort')", "refused", 4},
      {"conflict rolls back", "INSERT OR ROLLBACK INTO t (k) VALUES ('a')", "UNIQUE constraint failed: t.k", 0},
      {"trigger rolls back", "INSERT INTO t (k) VALUES ('rollback')", "rolled back", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pools = refusing_database(path_);
    ASSERT_EQ(pools.size(), 1u);
    Pool& pool = *pools[0];
    Worker worker;
    QueuedWrites writes(pools, worker);
    {
      ExclusiveLock lock(path_);
      writes.add(pool, "INSERT INTO t (k) VALUES ('first')");
      writes.add(pool, "INSERT INTO t (k) VALUES ('a')");
      writes.add(pool, "INSERT INTO t (k) VALUES ('b')");
      writes.add(pool, c.failing);
      writes.add(pool, "INSERT INTO t (k) VALUES ('c')");
    }
    std::vector<std::string> got;
    for (auto& r : writes.results()) got.push_back(message_of(r));
    EXPECT_EQ(got, (std::vector<std::string>{"ok 1", "ok 1", "ok 1", c.text, "ok 1"}));
    EXPECT_EQ(pool.batched_writes(), c.batched);
    // The failing row is never stored, and the rows after it keep their order: first, a, b, c in
    // every case.
    EXPECT_EQ(keys_in_order(pool), (std::vector<std::string>{"first", "a", "b", "c"}));
  }
}

// Statements written together are committed together or not at all, alone
// or inside a shared transaction; a failure names the statement that failed.
TEST_F(SqlitePoolTest, StatementsWrittenTogetherStandOrFallTogether) {
  struct Case {
    const char* name;
    const char* second;
    const char* result;
    std::vector<std::string> keys;  // after 'first', 'a', the pair, 'c'
    // 3 is 'a', the pair (one write), and 'c' sharing a commit; 0 when the rollback sends them to
    // run alone.
    std::uint64_t batched;          // when queued behind a locked write
  };
  const Case cases[] = {
      {"both stored", "INSERT INTO t (k) VALUES ('b2')", "ok 0", {"first", "a", "b", "b2", "c"}, 3},
      {"second refused", "INSERT INTO t (k) VALUES ('a')", "#1 UNIQUE constraint failed: t.k", {"first", "a", "c"}, 3},
      {"second ends the transaction", "INSERT INTO t (k) VALUES ('rollback')", "#1 rolled back",
       {"first", "a", "c"}, 0},
  };
  for (const bool queued : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (queued ? ", queued" : ", alone"));
      auto pools = refusing_database(path_);
      ASSERT_EQ(pools.size(), 1u);
      Pool& pool = *pools[0];
      Worker worker;
      std::vector<std::string> got;
      if (queued) {
        QueuedWrites writes(pools, worker);
        {
          ExclusiveLock lock(path_);
          writes.add(pool, "INSERT INTO t (k) VALUES ('first')");
          writes.add(pool, "INSERT INTO t (k) VALUES ('a')");
          writes.add_together(pool, {"INSERT INTO t (k) VALUES ('b')", c.second});
          writes.add(pool, "INSERT INTO t (k) VALUES ('c')");
        }
        for (auto& r : writes.results()) got.push_back(message_of(r));
        EXPECT_EQ(pool.batched_writes(), c.batched);
      } else {
        // Alone means no lock and no queue: the writes run one at a time, the pair through
        // together on the worker, so none is batched.
        for (const char* key : {"first", "a"}) ASSERT_TRUE(pool.execute(std::string("INSERT INTO t (k) VALUES ('") + key + "')"));
        const std::vector<Value> none;
        const std::string b = "INSERT INTO t (k) VALUES ('b')";
        const std::string second = c.second;
        const std::vector<Pool::Statement> pair = {{.sql = b, .params = &none}, {.sql = second, .params = &none}};
        got = {"ok 1", "ok 1", message_of(worker.spawn(QueuedWrites::together(pool, pair)).get())};
        ASSERT_TRUE(pool.execute("INSERT INTO t (k) VALUES ('c')"));
        got.push_back("ok 1");
        EXPECT_EQ(pool.batched_writes(), 0u);
      }
      EXPECT_EQ(got, (std::vector<std::string>{"ok 1", "ok 1", c.result, "ok 1"}));
      EXPECT_EQ(keys_in_order(pool), c.keys);
    }
  }
}

// Another connection keeps the writes from committing past their busy limit:
// every write fails with SQLite's text, whether the lock keeps the batch from
// beginning (an exclusive lock) or from committing (a reader's shared lock),
// and the rows acknowledged before are all there afterwards.
TEST_F(SqlitePoolTest, BatchLockedOutPastTheBusyLimitFailsEveryWrite) {
  // The second hold keeps a reader's shared lock open after its SELECT; the queued batch can then
  // begin but not commit within 100 ms.
  for (const char* hold : {"BEGIN EXCLUSIVE", "BEGIN; SELECT count(*) FROM t;"}) {
    SCOPED_TRACE(hold);
    auto pools = open_pools(path_, 2, PoolOptions{.busy_timeout = std::chrono::milliseconds(100)});
    ASSERT_EQ(pools.size(), 2u);
    // The fixture's file carries over between the two passes, so the table is emptied first.
    ASSERT_TRUE(pools[0]->execute("DELETE FROM t"));
    ASSERT_TRUE(pools[0]->execute("INSERT INTO t (k) VALUES ('acknowledged')"));
    Worker worker;
    QueuedWrites writes(pools, worker);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, hold, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    // Six writes over two pools, all queued behind the held lock.
    for (int i = 0; i < 6; ++i) writes.add(*pools[i % 2], "INSERT INTO t (k) VALUES (?)", {bind("late" + std::to_string(i))});
    std::vector<std::string> got;
    for (auto& r : writes.results()) got.push_back(message_of(r));  // all failed while the lock is held
    EXPECT_EQ(got, std::vector<std::string>(6, "database is locked"));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(writes.total([](Pool& p) { return p.batched_writes(); }), 0u);
    auto rows = pools[0]->query("SELECT k FROM t");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    // Only the row acknowledged before the lock remains; no failed write left a row.
    EXPECT_EQ((*rows)[0].values()[0], Value{std::string("acknowledged")});
  }
}

// Request-like writers on several worker threads, each running its
// statements one after another: all succeed, each writer's rows in its own
// order, every acknowledged row present.
TEST_F(SqlitePoolTest, AwaitedWritersOnManyThreadsAllSucceedInTheirOrder) {
  auto pools = open_pools(path_, 2, PoolOptions{});
  ASSERT_EQ(pools.size(), 2u);
  constexpr int WORKERS = 4, WRITERS_PER_WORKER = 8, ROWS = 25;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < WORKERS; ++i) workers.push_back(std::make_unique<Worker>());
  // Each writer awaits one insert before making the next, so its own rows must be stored in order;
  // v = id × 1000 + i.
  auto writer = [&](int id) -> Task<int> {
    int acknowledged = 0;
    for (int i = 0; i < ROWS; ++i) {
      const std::vector<Value> row = {bind(std::to_string(id) + "-" + std::to_string(i)), bind(id * 1000 + i)};
      auto done = co_await pools[i % 2]->co_execute("INSERT INTO t (k, v) VALUES (?, ?)", row);
      if (done && *done == 1) ++acknowledged;
    }
    co_return acknowledged;
  };
  std::vector<std::future<int>> results;
  // 32 writers spread over 4 workers, 8 per worker thread.
  for (int id = 0; id < WORKERS * WRITERS_PER_WORKER; ++id) results.push_back(workers[id % WORKERS]->spawn(writer(id)));
  for (auto& r : results) EXPECT_EQ(r.get(), ROWS);
  auto rows = pools[0]->query("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), static_cast<std::size_t>(WORKERS * WRITERS_PER_WORKER * ROWS));
  std::map<std::int64_t, std::int64_t> next;  // writer → its next row
  for (auto& row : *rows) {
    const std::int64_t v = std::get<std::int64_t>(row.values()[0]);
    // next counts the rows seen per writer: e.g. writer 3's rows must come as 3000, 3001, 3002,
    // whatever rows of others fall between them.
    EXPECT_EQ(v % 1000, next[v / 1000]++) << "writer " << v / 1000;
  }
}

TEST_F(SqlitePoolTest, CallerWaitsForBusyConnectionAndSeesCommittedWork) {
  auto pool = open(1);
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  ASSERT_TRUE(lease->execute("BEGIN IMMEDIATE"));
  ASSERT_TRUE(lease->execute("INSERT INTO t (k) VALUES ('x')"));

  // Starts as a failure, so the check below fails if the reader never assigns it.
  Result<std::vector<Row>> seen = fail("not run");
  std::thread reader([&] { seen = pool->query("SELECT count(*) FROM t"); });
  // waiting() == 1 shows the reader is blocked for the only connection, and no second connection
  // was opened for it.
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
  // BEGIN succeeds only if no transaction is still open on the returned connection.
  EXPECT_TRUE(lease->execute("BEGIN"));
}

TEST_F(SqlitePoolTest, OptionsRunStatementsOnEveryNewConnection) {
  // Adds the parent and child tables to the fixture's existing file.
  create_database(path_, "CREATE TABLE parent (id TEXT PRIMARY KEY); "
                         "CREATE TABLE child (id TEXT, parent_id TEXT REFERENCES parent(id));");
  auto plain = open();
  // Without the option SQLite does not enforce foreign keys, so an orphan child row is accepted.
  ASSERT_TRUE(plain->execute("INSERT INTO child VALUES ('c0', 'nobody')"));
  auto pool = Pool::open("sqlite:" + path_.string(), PoolOptions{.on_connect = {"PRAGMA foreign_keys = ON"}});
  ASSERT_TRUE(pool) << pool.error().message;
  // Two connections at once: the second is opened on demand and gets the setting too.
  auto first = (*pool)->acquire();
  // Two leases at once force a second connection to be opened on demand, which must get the same
  // on_connect statement.
  auto second = (*pool)->acquire();
  ASSERT_TRUE(first && second);
  for (auto* lease : {&*first, &*second}) {
    auto refused = lease->execute("INSERT INTO child VALUES ('c1', 'nobody')");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "FOREIGN KEY constraint failed");
  }
  // A statement that fails on connect makes Pool::open fail.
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
  // With the only connection held, the second acquire gives up after 50 ms with this message.
  EXPECT_EQ(waited.error().message, "timed out waiting for a database connection");
  // The timed-out caller no longer counts as waiting.
  EXPECT_EQ((*pool)->waiting(), 0u);
}

TEST_F(SqlitePoolTest, ExpiredConnectionsAreReplaced) {
  // Every connection outlives a zero lifetime: it is closed when given back.
  auto short_lived = Pool::open("sqlite:" + path_.string(), PoolOptions{.max_lifetime = std::chrono::milliseconds(0)});
  ASSERT_TRUE(short_lived);
  ASSERT_TRUE((*short_lived)->query("SELECT 1"));
  // The connection used by the query was closed when given back, and the next query opens a new
  // one.
  EXPECT_EQ((*short_lived)->open_connections(), 0u);
  ASSERT_TRUE((*short_lived)->query("SELECT 1"));

  // An idle connection past its limit is closed instead of handed out; a new one takes its place.
  auto idle = Pool::open("sqlite:" + path_.string(), PoolOptions{.idle_timeout = std::chrono::milliseconds(0)});
  ASSERT_TRUE(idle);
  auto lease = (*idle)->acquire();
  ASSERT_TRUE(lease);
  // The count of 1 is the lease's own connection, opened to replace the one past its idle limit.
  EXPECT_EQ((*idle)->open_connections(), 1u);
  EXPECT_TRUE(lease->query("SELECT 1"));
}

}  // namespace
}  // namespace orvane::db
