// One open SQLite handle of a pool (common/sqlite_pool.h) with its cache of
// prepared statements; internal to the pool.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/sqlite_pool.h"

namespace orvane::db {

// One open database handle with its cache of prepared statements. Used by one
// thread at a time (whoever holds it out of the pool).
class Connection {
  // A prepared statement kept for reuse, with its column names once read.
  struct Cached {
    std::string sql;
    sqlite3_stmt* stmt;
    std::shared_ptr<const std::vector<std::string>> columns;
  };

 public:
  static constexpr std::size_t STATEMENT_CACHE_SIZE = 64;
  // The step of the wait on a locked database: short and fixed, so a waiter
  // gets the lock soon after it is released (SQLite's own handler sleeps in
  // growing steps of up to 100 ms).
  static constexpr std::chrono::milliseconds BUSY_STEP{1};
  // last_code() of a statement refused by a no-wait read because it would
  // change the database.
  static constexpr int NOT_READ_ONLY = -1;

  using Clock = std::chrono::steady_clock;

  Connection(sqlite3* db, std::chrono::milliseconds busy_timeout, std::atomic<std::uint64_t>* busy_waits)
      : db_(db), opened_(Clock::now()), last_used_(opened_), busy_timeout_(busy_timeout), busy_waits_(busy_waits) {
    sqlite3_busy_handler(db_, &Connection::on_busy, this);
  }
  ~Connection() {
    for (auto& entry : cache_) sqlite3_finalize(entry.stmt);
    sqlite3_close_v2(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static Result<std::unique_ptr<Connection>> open(const std::string& path, const PoolOptions& options,
                                                  std::atomic<std::uint64_t>* busy_waits) {
    sqlite3* db = nullptr;
    // The pool hands a connection to one holder at a time, so SQLite's own
    // per-call connection lock would only add cost.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      return fail(std::move(message));
    }
    sqlite3_extended_result_codes(db, 1);
    auto conn = std::make_unique<Connection>(db, options.busy_timeout, busy_waits);
    // Opening only checks that the file can be opened; reading the schema
    // checks that it is a database (a file of other content, a directory or
    // an encrypted database fails here rather than at the first query).
    if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fail(sqlite3_errmsg(db));
    }
    for (const std::string& sql : options.on_connect) {
      if (auto done = conn->run_script(sql); !done) return std::unexpected(done.error());
    }
    return conn;
  }

  // Whether the file this connection has open is no longer the one at its
  // path (moved, deleted or replaced); its writes would fail with "attempt
  // to write a readonly database" and its reads see the old file.
  bool file_moved() {
    int moved = 0;
    return sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
  }

  // The wait on a locked database: no wait at all (`no_wait`), until a fixed
  // moment (`deadline`), or else busy_timeout from the start of each wait.
  void set_no_wait(bool no_wait) { no_wait_ = no_wait; }
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  // The extended result code of the last failed statement (0 after success).
  int last_code() const { return last_code_; }
  bool busy() const { return (last_code_ & 0xff) == SQLITE_BUSY; }

  // Whether the connection has passed the pool's idle or age limit.
  bool expired(const PoolOptions& options, Clock::time_point now) const {
    return (options.idle_timeout && now - last_used_ > *options.idle_timeout) ||
           (options.max_lifetime && now - opened_ > *options.max_lifetime);
  }
  void touch() { last_used_ = Clock::now(); }

  // Runs one statement; rows go to `rows` when given. With `read_only`, a
  // statement that would change the database is not run (last_code()
  // NOT_READ_ONLY).
  Result<std::int64_t> run(std::string_view sql, const std::vector<Value>& params, std::vector<Row>* rows,
                           bool first_only = false, bool read_only = false) {
    last_code_ = 0;
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    sqlite3_stmt* s = (*stmt)->stmt;
    if (read_only && !sqlite3_stmt_readonly(s)) {
      last_code_ = NOT_READ_ONLY;
      return fail("statement changes the database");
    }
    // Leave the statement reset and unbound whatever happens, ready for reuse.
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{s};

    int expected = sqlite3_bind_parameter_count(s);
    if (static_cast<std::size_t>(expected) != params.size()) {
      return fail(fmt::format("statement takes {} parameters but {} were given", expected, params.size()));
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (auto st = bind_value(s, static_cast<int>(i + 1), params[i]); !st) return std::unexpected(st.error());
    }

    std::shared_ptr<const std::vector<std::string>> columns;
    while (true) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return failed();
      if (!rows) continue;
      if (!columns) columns = column_names(**stmt);
      rows->emplace_back(columns, row_values(s));
      if (first_only) break;
    }
    return sqlite3_changes64(db_);
  }

  Status run_script(std::string_view sql) {
    last_code_ = 0;
    std::string text(sql);
    char* err = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      last_code_ = sqlite3_extended_errcode(db_);
      std::string message = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      return fail(std::move(message));
    }
    return {};
  }

  // Whether a transaction is open (one that a failure rolled back is not).
  bool in_transaction() const { return !sqlite3_get_autocommit(db_); }

  // Ends a transaction the last holder left open, so the next holder starts clean.
  void reset_transaction() {
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  // The connection's last error as a failure, its code kept for last_code().
  std::unexpected<Error> failed() {
    last_code_ = sqlite3_extended_errcode(db_);
    return std::unexpected(Error{sqlite3_errmsg(db_)});
  }

  static int on_busy(void* self, int count) {
    auto& c = *static_cast<Connection*>(self);
    if (c.no_wait_) return 0;
    const auto now = Clock::now();
    if (count == 0) {
      c.busy_until_ = c.deadline_ ? *c.deadline_ : now + c.busy_timeout_;
      if (c.busy_waits_) c.busy_waits_->fetch_add(1, std::memory_order_relaxed);
    }
    if (now >= c.busy_until_) return 0;
    std::this_thread::sleep_for(std::min<Clock::duration>(BUSY_STEP, c.busy_until_ - now));
    return 1;
  }

  Result<Cached*> prepare(std::string_view sql) {
    if (auto it = index_.find(sql); it != index_.end()) {
      cache_.splice(cache_.begin(), cache_, it->second);
      return &*it->second;
    }
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, &tail) != SQLITE_OK) {
      return failed();
    }
    if (!s) return fail("no statement to run");
    // A second statement after the first would silently never run: refuse it.
    std::string_view rest(tail, sql.data() + sql.size() - tail);
    if (!rest.empty()) {
      sqlite3_stmt* extra = nullptr;
      int rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &extra, nullptr);
      if (rc != SQLITE_OK || extra) {
        sqlite3_finalize(extra);
        sqlite3_finalize(s);
        return fail("only one statement can be run at a time");
      }
    }
    if (cache_.size() >= STATEMENT_CACHE_SIZE) {
      sqlite3_finalize(cache_.back().stmt);
      index_.erase(cache_.back().sql);
      cache_.pop_back();
    }
    cache_.push_front(Cached{std::string(sql), s, nullptr});
    index_[cache_.front().sql] = cache_.begin();
    return &cache_.front();
  }

  static Status bind_value(sqlite3_stmt* s, int index, const Value& v) {
    int rc = std::visit(
        [&](const auto& x) -> int {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Null>) {
            return sqlite3_bind_null(s, index);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(s, index, x);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(s, index, x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return sqlite3_bind_text64(s, index, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            // An empty blob is still a blob, not NULL.
            if (x.empty()) return sqlite3_bind_zeroblob(s, index, 0);
            return sqlite3_bind_blob64(s, index, x.data(), x.size(), SQLITE_TRANSIENT);
          }
        },
        v);
    if (rc != SQLITE_OK) return fail(sqlite3_errstr(rc));
    return {};
  }

  // The statement's column names, kept with the cached statement for its
  // next run; checked against the statement each time, as a change of the
  // schema can change them (SQLite prepares the statement again then).
  static const std::shared_ptr<const std::vector<std::string>>& column_names(Cached& cached) {
    sqlite3_stmt* s = cached.stmt;
    const int n = sqlite3_column_count(s);
    const auto same = [&](const std::vector<std::string>& names) {
      if (names.size() != static_cast<std::size_t>(n)) return false;
      for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(s, i);
        if (names[i] != (name ? name : "")) return false;
      }
      return true;
    };
    if (cached.columns && same(*cached.columns)) return cached.columns;
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(n);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(s, i);
      names->emplace_back(name ? name : "");
    }
    cached.columns = std::move(names);
    return cached.columns;
  }

  static std::vector<Value> row_values(sqlite3_stmt* s) {
    int n = sqlite3_column_count(s);
    std::vector<Value> values;
    values.reserve(n);
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(s, i)) {
        case SQLITE_INTEGER:
          values.emplace_back(std::int64_t{sqlite3_column_int64(s, i)});
          break;
        case SQLITE_FLOAT:
          values.emplace_back(sqlite3_column_double(s, i));
          break;
        case SQLITE_TEXT: {
          auto text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
          values.emplace_back(std::string(text ? text : "", sqlite3_column_bytes(s, i)));
          break;
        }
        case SQLITE_BLOB: {
          auto data = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
          int size = sqlite3_column_bytes(s, i);
          values.emplace_back(data ? Blob(data, data + size) : Blob{});
          break;
        }
        default:
          values.emplace_back(Null{});
      }
    }
    return values;
  }

  sqlite3* db_;
  Clock::time_point opened_;
  Clock::time_point last_used_;
  std::chrono::milliseconds busy_timeout_;
  std::atomic<std::uint64_t>* busy_waits_;
  bool no_wait_ = false;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point busy_until_{};
  int last_code_ = 0;
  using CacheList = std::list<Cached>;
  CacheList cache_;  // most recently used first
  // Keys view the statement texts held in cache_ (list nodes never move).
  std::unordered_map<std::string_view, CacheList::iterator> index_;
};

}  // namespace orvane::db
