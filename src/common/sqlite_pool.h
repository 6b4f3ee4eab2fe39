// A small pool of SQLite connections.
//
// Connections are opened from a "sqlite:" address read-write, never create
// the database file, and are checked to be a database when opened. Every
// connection waits up to 5 s on a busy database. Statements use "?"
// placeholders; rows are read by column name.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

class Connection;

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
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };
  // Waits while all max_connections connections are in use (at most the
  // acquire_timeout of the options).
  Result<Lease> acquire();

  // Connections opened so far, and callers currently waiting for one.
  std::size_t open_connections() const;
  std::size_t waiting() const;

 private:
  struct State;
  explicit Pool(std::unique_ptr<State> state);
  // Takes a connection back from a lease; an open transaction is rolled back.
  void release(std::unique_ptr<Connection> conn);
  std::unique_ptr<State> state_;
};

}  // namespace orvane::db
