// A small pool of SQLite connections.
//
// Connections are opened from a "sqlite:" address read-write, never create
// the database file, and are checked to be a database when opened. A
// statement waits up to the busy limit (5 s) on a database locked by another
// process, in short fixed steps. Statements use "?" placeholders; rows are
// read by column name. A connection whose file was moved or replaced since it
// was opened is closed and a new one opened on the file now at the path.
//
// Awaited use, from a coroutine (request handlers): the worker never sleeps
// in SQLite; waiting (busy wait, commit, fsync) happens on the pool's threads.
//
//   std::vector<db::Value> values = {db::bind(id)};            // name arguments first
//   auto rows = co_await pool.co_query(SQL, values);           // Result<std::vector<Row>>
//   auto row = co_await pool.co_query_optional(SQL, values);   // Result<std::optional<Row>>
//   auto changed = co_await pool.co_execute(SQL, values);      // Result<std::int64_t>
//   auto page = co_await pool.co_read_snapshot([&](db::Pool::Snapshot& read) -> Result<T> {
//     auto count = read.query_optional(COUNT_SQL, values);   // both statements see one
//     auto rows = read.query(ROWS_SQL, values);              // state of the database
//     ...
//   });
//   auto done = co_await pool.co_transaction([&](db::Pool::Lease& tx) -> Status {
//     if (auto begun = tx.execute("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
//     ...statements on tx...
//     return tx.execute("COMMIT").transform([](auto) {});
//   });
//
// - Reads (co_query, co_query_optional) run at once on the calling thread
//   when a connection is free and the database is not locked (no wait, no
//   hand-off); otherwise they move to the pool's read threads, which wait.
//   A statement that changes the database given to them goes to the write
//   queue instead.
// - co_read_snapshot runs its function with a read transaction on one
//   connection, so its statements see one state of the database (one lock,
//   one check for changes by others). Like a single read it runs at once on
//   the calling thread when it can; when the database is locked there, the
//   transaction is ended and the function is called again from the start on
//   the read threads, which wait. So the function must only read through
//   its Snapshot (a statement that would change the database fails) and must
//   keep nothing of an earlier call.
// - Writes (co_execute, co_transaction, and the blocking execute and
//   execute_script) take turns in arrival order on one queue per database
//   file, shared by every pool of the process on that file; so only another
//   process's lock makes a write wait. The busy limit counts from the
//   write's arrival: a write still locked out then fails with SQLite's text
//   ("database is locked"). A write that succeeded is committed.
// - Group commit: co_execute calls of one INSERT, UPDATE, DELETE or REPLACE
//   that wait next to each other on the queue (up to MAX_BATCH, from pools
//   with the same on_connect statements) run in one transaction, and each
//   completes only after its COMMIT. Each gets its own statement's result
//   (changed rows, or SQLite's text of its own failure); a failure that
//   rolls the transaction back, or a failed BEGIN or COMMIT, runs every write
//   of the batch again alone, as a write alone in the queue always runs.
// - co_execute_all runs several such statements as one write: all are
//   committed or none (alone: BEGIN IMMEDIATE ... COMMIT; in a batch: inside
//   a savepoint of their own). It joins batches like a co_execute.
// - co_transaction runs its function on the write queue's thread with one
//   connection (a lease); the function uses only that lease and gives a
//   Result (or Status), which the await gives back; a failure to get a
//   connection comes back as that Result's error (a function taking
//   Result<Lease>& instead is called with it, to word that failure itself).
//   A transaction the function leaves open is rolled back.
// - The blocking calls (query, execute, acquire) remain for code outside a
//   coroutine (start-up, command-line tools, tests). A lease from acquire()
//   that writes bypasses the write queue and meets it at SQLite's lock.
// - Arguments are used until the await completes: keep them in named
//   variables of the awaiting coroutine (g++ 12 miscompiles a braced
//   temporary in an awaited call). The pool must outlive every call.
#pragma once

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace orvane::db {

struct Null {
  bool operator==(const Null&) const = default;
};
using Blob = std::vector<std::uint8_t>;

// A value as SQLite stores it (its storage class).
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

// Bind helpers: booleans bind as integers 0/1, optionals as NULL when empty.
// Call them qualified (db::bind) with std:: arguments such as std::optional:
// unqualified, argument-dependent lookup picks std::bind instead.
Value bind(bool v);
Value bind(std::int64_t v);
Value bind(int v);
Value bind(double v);
Value bind(std::string v);
Value bind(std::string_view v);
Value bind(const char* v);
template <class T>
Value bind(const std::optional<T>& v) {
  return v ? bind(*v) : Value{Null{}};
}

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  // The value of the named column, or nullptr when the row has no such column.
  // The pointer is valid while the row lives.
  const Value* get(std::string_view column) const;
  const std::vector<std::string>& columns() const { return *columns_; }
  const std::vector<Value>& values() const { return values_; }
  // The values to take from (e.g. moving texts out of a row read once).
  std::vector<Value>& values() { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

class Connection;

// A coroutine of the awaited API (the same type as the HTTP layer's Task).
template <class T>
using Task = boost::asio::awaitable<T>;

// Limits and per-connection settings of a pool.
struct PoolOptions {
  std::size_t max_connections = 10;  // 0 counts as 1
  // How long acquire() waits for a free connection before it fails; unset: no limit.
  std::optional<std::chrono::milliseconds> acquire_timeout{};
  // A connection left unused this long is closed rather than handed out again.
  std::optional<std::chrono::milliseconds> idle_timeout{};
  // A connection opened this long ago is closed rather than handed out or taken back.
  std::optional<std::chrono::milliseconds> max_lifetime{};
  // Statements run on every new connection (e.g. "PRAGMA foreign_keys = ON");
  // a failing one fails the opening of that connection.
  std::vector<std::string> on_connect{};
  // How long a statement waits on a database locked by another connection;
  // for the write queue, counted from the write's arrival.
  std::chrono::milliseconds busy_timeout{5000};
  // Threads that run reads which could not run at once (0 counts as 1).
  std::size_t read_threads = 2;
};

class Pool {
 public:
  // Opens a pool from "sqlite:<path>" (also "sqlite://<path>"). Fails with
  // SQLite's message when the file is missing, cannot be opened or is not a
  // database ("file is not a database"); the file is never created. One
  // connection is opened at once and reads the schema to check the address;
  // more are opened (and checked) on demand up to `max_connections` (0 counts
  // as 1).
  static Result<std::shared_ptr<Pool>> open(std::string_view address, std::size_t max_connections = 10);
  // The same with the limits and settings of `options`. Expired connections
  // are closed when the pool is next used. acquire() fails with
  // "timed out waiting for a database connection" after `acquire_timeout`.
  static Result<std::shared_ptr<Pool>> open(std::string_view address, PoolOptions options);
  ~Pool();

  // Runs one statement and gives every row it produced.
  Result<std::vector<Row>> query(std::string_view sql, const std::vector<Value>& params = {});
  // Runs one statement and gives its first row, or nullopt when there is none.
  Result<std::optional<Row>> query_optional(std::string_view sql, const std::vector<Value>& params = {});
  // Runs one statement and gives the number of rows it changed.
  Result<std::int64_t> execute(std::string_view sql, const std::vector<Value>& params = {});
  // Runs several statements (no parameters), e.g. a schema script.
  Status execute_script(std::string_view sql);
  // execute and execute_script wait their turn on the write queue (see the
  // top of this file); query and query_optional run on the calling thread.

  // Borrows one connection for a sequence of statements (e.g. a transaction);
  // the connection returns to the pool when the lease ends; a transaction left
  // open is rolled back then. The pool must outlive its leases.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> conn);
    Lease(Lease&&) noexcept;
    ~Lease();
    Result<std::vector<Row>> query(std::string_view sql, const std::vector<Value>& params = {});
    Result<std::optional<Row>> query_optional(std::string_view sql, const std::vector<Value>& params = {});
    Result<std::int64_t> execute(std::string_view sql, const std::vector<Value>& params = {});
    Status execute_script(std::string_view sql);

   private:
    friend class Pool;
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };
  // Waits while all max_connections connections are in use (at most the
  // acquire_timeout of the options).
  Result<Lease> acquire();

  // The statements of one read transaction (co_read_snapshot); statements
  // that would change the database are refused.
  class Snapshot {
   public:
    Result<std::vector<Row>> query(std::string_view sql, const std::vector<Value>& params = {});
    Result<std::optional<Row>> query_optional(std::string_view sql, const std::vector<Value>& params = {});

   private:
    friend class Pool;
    explicit Snapshot(Connection& conn) : conn_(conn) {}
    Result<std::int64_t> run(std::string_view sql, const std::vector<Value>& params, std::vector<Row>* rows,
                             bool first_only);
    Connection& conn_;
    bool busy_ = false;  // a statement found the database locked (and did not wait)
  };

  // ---- Awaited API (see the top of this file).
  Task<Result<std::vector<Row>>> co_query(std::string_view sql, const std::vector<Value>& params);
  Task<Result<std::vector<Row>>> co_query(std::string_view sql);
  Task<Result<std::optional<Row>>> co_query_optional(std::string_view sql, const std::vector<Value>& params);
  Task<Result<std::optional<Row>>> co_query_optional(std::string_view sql);
  Task<Result<std::int64_t>> co_execute(std::string_view sql, const std::vector<Value>& params);
  Task<Result<std::int64_t>> co_execute(std::string_view sql);
  // One statement of co_execute_all.
  struct Statement {
    std::string_view sql;
    const std::vector<Value>* params;
  };
  // The statements in order, committed together or not at all. On failure,
  // `failed_at` (when given) is the index of the statement that failed, or 0
  // when beginning or committing the transaction failed.
  Task<Status> co_execute_all(std::span<const Statement> statements, std::size_t* failed_at = nullptr);
  // `f(Lease&)` on the write queue; gives what `f` gave. An `f` that takes
  // Result<Lease>& is also called when no connection could be had, with the
  // reason (to word the failure itself).
  template <class F>
  auto co_transaction(F f) {
    if constexpr (std::is_invocable_v<F&, Result<Lease>&>) {
      return co_transaction_with<std::invoke_result_t<F&, Result<Lease>&>>(
          [f = std::move(f)](Result<Lease>& lease) mutable { return f(lease); });
    } else {
      return co_transaction_with<std::invoke_result_t<F&, Lease&>>(
          [f = std::move(f)](Result<Lease>& lease) mutable -> std::invoke_result_t<F&, Lease&> {
            if (!lease) return std::unexpected(lease.error());
            return f(*lease);
          });
    }
  }

  // `f(Snapshot&)` in one read transaction (see the top of this file); gives
  // what `f` gave, a Result or Status, or the failure to get a connection or
  // to begin the transaction.
  template <class F>
  auto co_read_snapshot(F f) -> Task<std::invoke_result_t<F&, Snapshot&>> {
    using R = std::invoke_result_t<F&, Snapshot&>;
    std::optional<R> out;
    co_await read_snapshot([&](Result<Snapshot*>& snapshot) {
      if (snapshot)
        out.emplace(f(**snapshot));
      else
        out.emplace(std::unexpected(snapshot.error()));
    });
    co_return std::move(*out);
  }

  // The most single-statement writes one transaction takes.
  static constexpr std::size_t MAX_BATCH = 64;

  // Connections opened so far, and callers currently waiting for one.
  std::size_t open_connections() const;
  std::size_t waiting() const;
  // Writes of this pool on the write queue, waiting or running.
  std::size_t queued_writes() const;
  // How many times a statement of this pool found the database locked and waited.
  std::uint64_t busy_waits() const;
  // Writes of this pool committed in a transaction shared with other writes.
  std::uint64_t batched_writes() const;

 private:
  struct State;
  // A co_execute that may share a transaction with its neighbours on the
  // write queue (see the top of this file).
  struct Write;
  friend class WriteQueue;
  using Job = std::function<void(Result<Lease>&)>;
  explicit Pool(std::unique_ptr<State> state);
  // Runs `job` with a lease whose waits end `busy_timeout` after `arrival`.
  void run_leased(Job& job, std::chrono::steady_clock::time_point arrival);
  // Posts `run` to the write queue, counted in queued_writes(); `write`,
  // when given, is the statement `run` runs, which a batch may run first.
  void post_write(std::move_only_function<void()> run, Write* write = nullptr);
  // Whether two writes may run in one transaction.
  static bool can_share(const Write& first, const Write& other);
  // Runs `writes` (two or more) in one transaction on the first one's pool;
  // those it leaves not run (Write::ran false) run alone afterwards.
  static void run_batch(std::span<Write* const> writes);
  // Runs `job` with a lease on the write queue (blocking caller / awaiting caller).
  void run_write(Job job);
  Task<void> on_write_queue(Job job);
  // Awaits `write`'s turn on the write queue: run by a batch, or else alone.
  Task<void> on_write_queue_as(Write& write);
  // Runs `job` with a lease on the read threads.
  Task<void> on_read_threads(Job job);
  template <class R, class F>
  Task<R> co_transaction_with(F f) {
    std::optional<R> out;
    co_await on_write_queue([&](Result<Lease>& lease) { out.emplace(f(lease)); });
    co_return std::move(*out);
  }
  // One read at once on this thread with no wait: Done, or where it must go
  // instead (then `rows` is left empty).
  enum class ReadNow { Done, Wait, Write };
  ReadNow try_read_now(std::string_view sql, const std::vector<Value>& params, std::vector<Row>& rows,
                       bool first_only, Result<std::int64_t>& done);
  Task<Result<std::vector<Row>>> co_read(std::string_view sql, const std::vector<Value>& params, bool first_only);
  using SnapshotJob = std::function<void(Result<Snapshot*>&)>;
  // `job` with a snapshot on `conn`: begun, run and ended. Returns false,
  // with the transaction ended, when a statement found the database locked.
  static bool run_snapshot(Connection& conn, SnapshotJob& job);
  Task<void> read_snapshot(SnapshotJob job);
  // An idle connection that needs no opening, or null.
  std::unique_ptr<Connection> take_idle();
  // Takes a connection back from a lease; an open transaction is rolled back.
  void release(std::unique_ptr<Connection> conn);
  std::unique_ptr<State> state_;
};

}  // namespace orvane::db
