#include "common/sqlite_pool.h"

#include <sqlite3.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace orvane::db {

Value bind(bool v) { return Value{std::int64_t{v ? 1 : 0}}; }
Value bind(std::int64_t v) { return Value{v}; }
Value bind(int v) { return Value{std::int64_t{v}}; }
Value bind(double v) { return Value{v}; }
Value bind(std::string v) { return Value{std::move(v)}; }
Value bind(std::string_view v) { return Value{std::string(v)}; }
Value bind(const char* v) { return Value{std::string(v)}; }

const Value* Row::get(std::string_view column) const {
  const auto& names = *columns_;
  for (std::size_t i = 0; i < names.size() && i < values_.size(); ++i) {
    if (names[i] == column) return &values_[i];
  }
  return nullptr;
}

// One open database handle with its cache of prepared statements. Used by one
// thread at a time (whoever holds it out of the pool).
class Connection {
 public:
  static constexpr std::size_t STATEMENT_CACHE_SIZE = 64;

  using Clock = std::chrono::steady_clock;

  explicit Connection(sqlite3* db) : db_(db), opened_(Clock::now()), last_used_(opened_) {}
  ~Connection() {
    for (auto& entry : cache_) sqlite3_finalize(entry.second);
    sqlite3_close_v2(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static Result<std::unique_ptr<Connection>> open(const std::string& path, const std::vector<std::string>& on_connect) {
    sqlite3* db = nullptr;
    // The pool hands a connection to one holder at a time, so SQLite's own
    // per-call connection lock would only add cost.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      return fail(std::move(message));
    }
    sqlite3_busy_timeout(db, 5000);
    // Opening only checks that the file can be opened; reading the schema
    // checks that it is a database (a file of other content, a directory or
    // an encrypted database fails here rather than at the first query).
    if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::string message = sqlite3_errmsg(db);
      sqlite3_close_v2(db);
      return fail(std::move(message));
    }
    auto conn = std::make_unique<Connection>(db);
    for (const std::string& sql : on_connect) {
      if (auto done = conn->run_script(sql); !done) return std::unexpected(done.error());
    }
    return conn;
  }

  // Whether the connection has passed the pool's idle or age limit.
  bool expired(const PoolOptions& options, Clock::time_point now) const {
    return (options.idle_timeout && now - last_used_ > *options.idle_timeout) ||
           (options.max_lifetime && now - opened_ > *options.max_lifetime);
  }
  void touch() { last_used_ = Clock::now(); }

  // Runs one statement; rows go to `rows` when given.
  Result<std::int64_t> run(std::string_view sql, const std::vector<Value>& params, std::vector<Row>* rows,
                           bool first_only = false) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    sqlite3_stmt* s = *stmt;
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
      if (rc != SQLITE_ROW) return fail(sqlite3_errmsg(db_));
      if (!rows) continue;
      if (!columns) columns = column_names(s);
      rows->emplace_back(columns, row_values(s));
      if (first_only) break;
    }
    return sqlite3_changes64(db_);
  }

  Status run_script(std::string_view sql) {
    std::string text(sql);
    char* err = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string message = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      return fail(std::move(message));
    }
    return {};
  }

  // Ends a transaction the last holder left open, so the next holder starts clean.
  void reset_transaction() {
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  Result<sqlite3_stmt*> prepare(std::string_view sql) {
    if (auto it = index_.find(sql); it != index_.end()) {
      cache_.splice(cache_.begin(), cache_, it->second);
      return it->second->second;
    }
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, &tail) != SQLITE_OK) {
      return fail(sqlite3_errmsg(db_));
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
      sqlite3_finalize(cache_.back().second);
      index_.erase(cache_.back().first);
      cache_.pop_back();
    }
    cache_.emplace_front(std::string(sql), s);
    index_[cache_.front().first] = cache_.begin();
    return s;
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

  static std::shared_ptr<const std::vector<std::string>> column_names(sqlite3_stmt* s) {
    auto names = std::make_shared<std::vector<std::string>>();
    int n = sqlite3_column_count(s);
    names->reserve(n);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(s, i);
      names->emplace_back(name ? name : "");
    }
    return names;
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
  using CacheList = std::list<std::pair<std::string, sqlite3_stmt*>>;
  CacheList cache_;  // most recently used first
  // Keys view the statement texts held in cache_ (list nodes never move).
  std::unordered_map<std::string_view, CacheList::iterator> index_;
};

struct Pool::State {
  std::string path;
  PoolOptions options;
  std::mutex mutex;
  std::condition_variable returned;
  std::vector<std::unique_ptr<Connection>> idle;
  std::size_t open = 0;
  std::size_t waiting = 0;
};

namespace {

Result<std::string> path_of(std::string_view address) {
  std::string_view rest;
  if (address.starts_with("sqlite://")) {
    rest = address.substr(9);
  } else if (address.starts_with("sqlite:")) {
    rest = address.substr(7);
  } else {
    return fail(fmt::format("not a sqlite address: {}", address));
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.empty()) return fail(fmt::format("no database path in address: {}", address));
  return std::string(rest);
}

}  // namespace

Pool::Pool(std::unique_ptr<State> state) : state_(std::move(state)) {}
Pool::~Pool() = default;

Result<std::shared_ptr<Pool>> Pool::open(std::string_view address, std::size_t max_connections) {
  return open(address, PoolOptions{.max_connections = max_connections});
}

Result<std::shared_ptr<Pool>> Pool::open(std::string_view address, PoolOptions options) {
  auto path = path_of(address);
  if (!path) return std::unexpected(path.error());
  auto first = Connection::open(*path, options.on_connect);
  if (!first) return std::unexpected(first.error());
  auto state = std::make_unique<State>();
  state->path = std::move(*path);
  if (options.max_connections == 0) options.max_connections = 1;
  state->options = std::move(options);
  state->idle.push_back(std::move(*first));
  state->open = 1;
  return std::shared_ptr<Pool>(new Pool(std::move(state)));
}

Result<Pool::Lease> Pool::acquire() {
  State& st = *state_;
  const auto& options = st.options;
  std::vector<std::unique_ptr<Connection>> expired;  // closed after the lock is released
  std::unique_lock lock(st.mutex);
  auto now = Connection::Clock::now();
  for (auto& conn : st.idle) {
    if (conn->expired(options, now)) expired.push_back(std::move(conn));
  }
  std::erase(st.idle, nullptr);
  st.open -= expired.size();
  while (st.idle.empty() && st.open >= options.max_connections) {
    ++st.waiting;
    bool timed_out = false;
    if (options.acquire_timeout)
      timed_out = st.returned.wait_until(lock, now + *options.acquire_timeout) == std::cv_status::timeout;
    else
      st.returned.wait(lock);
    --st.waiting;
    if (timed_out && st.idle.empty() && st.open >= options.max_connections)
      return fail("timed out waiting for a database connection");
  }
  if (!st.idle.empty()) {
    auto conn = std::move(st.idle.back());
    st.idle.pop_back();
    return Lease(this, std::move(conn));
  }
  ++st.open;
  lock.unlock();
  auto conn = Connection::open(st.path, options.on_connect);
  if (!conn) {
    lock.lock();
    --st.open;
    st.returned.notify_one();
    return std::unexpected(conn.error());
  }
  return Lease(this, std::move(*conn));
}

void Pool::release(std::unique_ptr<Connection> conn) {
  conn->reset_transaction();
  conn->touch();
  bool keep = !conn->expired(state_->options, Connection::Clock::now());
  if (!keep) conn.reset();
  {
    std::lock_guard lock(state_->mutex);
    if (keep)
      state_->idle.push_back(std::move(conn));
    else
      --state_->open;
  }
  state_->returned.notify_one();
}

std::size_t Pool::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

std::size_t Pool::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

namespace {

// Runs `f` on a connection leased for this one call.
template <class F>
auto on_lease(Pool& pool, F f) -> decltype(f(std::declval<Pool::Lease&>())) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error());
  return f(*lease);
}

}  // namespace

Result<std::vector<Row>> Pool::query(std::string_view sql, const std::vector<Value>& params) {
  return on_lease(*this, [&](Lease& lease) { return lease.query(sql, params); });
}

Result<std::optional<Row>> Pool::query_optional(std::string_view sql, const std::vector<Value>& params) {
  return on_lease(*this, [&](Lease& lease) { return lease.query_optional(sql, params); });
}

Result<std::int64_t> Pool::execute(std::string_view sql, const std::vector<Value>& params) {
  return on_lease(*this, [&](Lease& lease) { return lease.execute(sql, params); });
}

Status Pool::execute_script(std::string_view sql) {
  return on_lease(*this, [&](Lease& lease) { return lease.execute_script(sql); });
}

Pool::Lease::Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
Pool::Lease::Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}
Pool::Lease::~Lease() {
  if (conn_) pool_->release(std::move(conn_));
}

Result<std::vector<Row>> Pool::Lease::query(std::string_view sql, const std::vector<Value>& params) {
  std::vector<Row> rows;
  auto done = conn_->run(sql, params, &rows);
  if (!done) return std::unexpected(done.error());
  return rows;
}

Result<std::optional<Row>> Pool::Lease::query_optional(std::string_view sql, const std::vector<Value>& params) {
  std::vector<Row> rows;
  auto done = conn_->run(sql, params, &rows, /*first_only=*/true);
  if (!done) return std::unexpected(done.error());
  if (rows.empty()) return std::optional<Row>{};
  return std::optional<Row>{std::move(rows.front())};
}

Result<std::int64_t> Pool::Lease::execute(std::string_view sql, const std::vector<Value>& params) {
  return conn_->run(sql, params, nullptr);
}

Status Pool::Lease::execute_script(std::string_view sql) { return conn_->run_script(sql); }

}  // namespace orvane::db
