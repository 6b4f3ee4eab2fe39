#include "common/sqlite_pool.h"

#include <sqlite3.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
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

namespace asio = boost::asio;

namespace {

// The one thread on which the process's writes to one database file run, in
// the order they were posted. Shared by every pool open on that file.
class WriteQueue {
 public:
  static std::shared_ptr<WriteQueue> for_file(const std::string& path) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<WriteQueue>> queues;
    // The same file under two spellings of its path is still one file.
    std::string key = path;
    if (char* real = realpath(path.c_str(), nullptr)) {
      key = real;
      free(real);
    }
    std::lock_guard lock(mutex);
    std::erase_if(queues, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = queues[key];
    auto queue = slot.lock();
    if (!queue) {
      queue = std::make_shared<WriteQueue>();
      slot = queue;
    }
    return queue;
  }

  ~WriteQueue() { thread_.join(); }  // after the work already posted

  template <class F>
  void post(F job) {
    asio::post(thread_, [this, job = std::move(job)]() mutable {
      current_ = this;
      job();
      current_ = nullptr;
    });
  }
  // Whether the calling thread is this queue's.
  bool on_thread() const { return current_ == this; }

 private:
  static thread_local const WriteQueue* current_;
  asio::thread_pool thread_{1};
};

thread_local const WriteQueue* WriteQueue::current_ = nullptr;

}  // namespace

struct Pool::State {
  std::string path;
  PoolOptions options;
  std::mutex mutex;
  std::condition_variable returned;
  std::vector<std::unique_ptr<Connection>> idle;
  std::size_t open = 0;
  std::size_t waiting = 0;
  std::atomic<std::uint64_t> busy_waits{0};

  std::shared_ptr<WriteQueue> writes;
  // Writes of this pool posted and not finished; the pool waits for them when it ends.
  std::size_t queued_writes = 0;
  std::condition_variable writes_done;

  std::once_flag reads_started;
  std::unique_ptr<asio::thread_pool> reads;

  Result<std::unique_ptr<Connection>> connect() { return Connection::open(path, options, &busy_waits); }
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

const std::vector<Value> NO_PARAMS;

// Set by a database thread once it has let go of its copy of the awaiting
// coroutine's executor.
using Released = std::shared_ptr<std::atomic<bool>>;

// Completes the awaiting coroutine on its own executor after `work` has run
// on `where` (a thread of the database layer). The awaiting coroutine then
// calls wait_released(released) before it goes on: otherwise the request
// could finish and its server be destroyed while the database thread's copy
// of the executor still points into it.
template <class Where>
Task<void> hand_off(Where&& where, std::function<void()> work, const Released& released) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&where, released](auto handler, std::function<void()> work) {
        where([work = std::move(work), handler = std::move(handler), released]() mutable {
          std::exception_ptr thrown;
          try {
            work();
          } catch (...) {
            thrown = std::current_exception();
          }
          {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [handler = std::move(handler), thrown]() mutable { handler(thrown); });
          }
          released->store(true, std::memory_order_release);
        });
      },
      asio::use_awaitable, std::move(work));
}

// A moment at most: the database thread has already posted the completion.
void wait_released(const Released& released) {
  while (!released->load(std::memory_order_acquire)) std::this_thread::yield();
}

}  // namespace

Pool::Pool(std::unique_ptr<State> state) : state_(std::move(state)) {}

Pool::~Pool() {
  if (state_->reads) state_->reads->join();
  std::unique_lock lock(state_->mutex);
  state_->writes_done.wait(lock, [&] { return state_->queued_writes == 0; });
}

Result<std::shared_ptr<Pool>> Pool::open(std::string_view address, std::size_t max_connections) {
  return open(address, PoolOptions{.max_connections = max_connections});
}

Result<std::shared_ptr<Pool>> Pool::open(std::string_view address, PoolOptions options) {
  auto path = path_of(address);
  if (!path) return std::unexpected(path.error());
  auto state = std::make_unique<State>();
  state->path = std::move(*path);
  if (options.max_connections == 0) options.max_connections = 1;
  if (options.read_threads == 0) options.read_threads = 1;
  state->options = std::move(options);
  auto first = state->connect();
  if (!first) return std::unexpected(first.error());
  state->idle.push_back(std::move(*first));
  state->open = 1;
  state->writes = WriteQueue::for_file(state->path);
  return std::shared_ptr<Pool>(new Pool(std::move(state)));
}

std::unique_ptr<Connection> Pool::take_idle() {
  State& st = *state_;
  std::vector<std::unique_ptr<Connection>> expired;  // closed after the lock is released
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard lock(st.mutex);
    auto now = Connection::Clock::now();
    for (auto& c : st.idle) {
      if (c->expired(st.options, now)) expired.push_back(std::move(c));
    }
    std::erase(st.idle, nullptr);
    st.open -= expired.size();
    if (!st.idle.empty()) {
      conn = std::move(st.idle.back());
      st.idle.pop_back();
    }
  }
  if (!expired.empty()) st.returned.notify_all();
  // A connection to a file no longer at the path is of no more use: close it
  // and let the caller open one on the file there now.
  if (conn && conn->file_moved()) {
    conn.reset();
    {
      std::lock_guard lock(st.mutex);
      --st.open;
    }
    st.returned.notify_one();
  }
  return conn;
}

Result<Pool::Lease> Pool::acquire() {
  State& st = *state_;
  const auto& options = st.options;
  const bool limited = options.acquire_timeout.has_value();
  const auto deadline = Connection::Clock::now() + options.acquire_timeout.value_or(std::chrono::milliseconds(0));
  while (true) {
    if (auto conn = take_idle()) return Lease(this, std::move(conn));
    std::unique_lock lock(st.mutex);
    if (!st.idle.empty()) continue;
    if (st.open < options.max_connections) {
      ++st.open;
      lock.unlock();
      auto conn = st.connect();
      if (!conn) {
        lock.lock();
        --st.open;
        st.returned.notify_one();
        return std::unexpected(conn.error());
      }
      return Lease(this, std::move(*conn));
    }
    ++st.waiting;
    bool timed_out = false;
    if (limited)
      timed_out = st.returned.wait_until(lock, deadline) == std::cv_status::timeout;
    else
      st.returned.wait(lock);
    --st.waiting;
    if (timed_out && st.idle.empty() && st.open >= options.max_connections)
      return fail("timed out waiting for a database connection");
  }
}

void Pool::release(std::unique_ptr<Connection> conn) {
  conn->reset_transaction();
  conn->set_no_wait(false);
  conn->set_deadline(std::nullopt);
  conn->touch();
  bool keep = !conn->expired(state_->options, Connection::Clock::now()) &&
              conn->last_code() != SQLITE_READONLY_DBMOVED;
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

std::size_t Pool::queued_writes() const {
  std::lock_guard lock(state_->mutex);
  return state_->queued_writes;
}

std::uint64_t Pool::busy_waits() const { return state_->busy_waits.load(std::memory_order_relaxed); }

namespace {

// Runs `f` on a connection leased for this one call.
template <class F>
auto on_lease(Pool& pool, F f) -> decltype(f(std::declval<Pool::Lease&>())) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error());
  return f(*lease);
}

}  // namespace

// ---- The write queue and the read threads.

void Pool::run_leased(Job& job, std::chrono::steady_clock::time_point arrival) {
  auto lease = acquire();
  if (lease) lease->conn_->set_deadline(arrival + state_->options.busy_timeout);
  job(lease);
}

void Pool::post_write(std::move_only_function<void()> run) {
  State& st = *state_;
  // Counted and posted under one lock: whoever sees the count has also seen
  // the write take its place in the queue, so a write made after that is
  // queued behind it.
  std::lock_guard lock(st.mutex);
  ++st.queued_writes;
  st.writes->post([&st, run = std::move(run)]() mutable {
    run();
    {
      std::lock_guard done(st.mutex);
      --st.queued_writes;
    }
    st.writes_done.notify_all();
  });
}

void Pool::run_write(Job job) {
  const auto arrival = std::chrono::steady_clock::now();
  if (state_->writes->on_thread()) {
    // Already this file's turn (a write made from inside another one).
    run_leased(job, arrival);
    return;
  }
  std::promise<void> finished;
  std::exception_ptr thrown;
  post_write([&] {
    try {
      run_leased(job, arrival);
    } catch (...) {
      thrown = std::current_exception();
    }
    finished.set_value();
  });
  finished.get_future().wait();
  if (thrown) std::rethrow_exception(thrown);
}

Task<void> Pool::on_write_queue(Job job) {
  const auto arrival = std::chrono::steady_clock::now();
  const Released released = std::make_shared<std::atomic<bool>>(false);
  co_await hand_off([this](auto run) { post_write(std::move(run)); },
                    [this, &job, arrival] { run_leased(job, arrival); }, released);
  wait_released(released);
}

Task<void> Pool::on_read_threads(Job job) {
  State& st = *state_;
  std::call_once(st.reads_started, [&] { st.reads = std::make_unique<asio::thread_pool>(st.options.read_threads); });
  const auto arrival = std::chrono::steady_clock::now();
  const Released released = std::make_shared<std::atomic<bool>>(false);
  co_await hand_off([&st](auto run) { asio::post(*st.reads, std::move(run)); },
                    [this, &job, arrival] { run_leased(job, arrival); }, released);
  wait_released(released);
}

Pool::ReadNow Pool::try_read_now(std::string_view sql, const std::vector<Value>& params, std::vector<Row>& rows,
                                 bool first_only, Result<std::int64_t>& done) {
  auto conn = take_idle();
  if (!conn) return ReadNow::Wait;
  conn->set_no_wait(true);
  done = conn->run(sql, params, &rows, first_only, /*read_only=*/true);
  ReadNow outcome = ReadNow::Done;
  if (!done && conn->busy()) outcome = ReadNow::Wait;
  if (!done && conn->last_code() == Connection::NOT_READ_ONLY) outcome = ReadNow::Write;
  release(std::move(conn));
  if (outcome != ReadNow::Done) rows.clear();
  return outcome;
}

Task<Result<std::vector<Row>>> Pool::co_read(std::string_view sql, const std::vector<Value>& params,
                                             bool first_only) {
  std::vector<Row> rows;
  Result<std::int64_t> done = 0;
  ReadNow now = try_read_now(sql, params, rows, first_only, done);
  if (now == ReadNow::Done) {
    if (!done) co_return std::unexpected(done.error());
    co_return rows;
  }
  bool read_only = true;
  Job job = [&](Result<Lease>& lease) {
    if (!lease) {
      done = std::unexpected(lease.error());
      return;
    }
    rows.clear();
    done = lease->conn_->run(sql, params, &rows, first_only, read_only);
    if (!done && lease->conn_->last_code() == Connection::NOT_READ_ONLY) now = ReadNow::Write;
  };
  if (now == ReadNow::Wait) {
    // The database is locked (or every connection is in use): wait on the read threads.
    now = ReadNow::Done;
    co_await on_read_threads(job);
  }
  if (now == ReadNow::Write) {
    // A statement that changes the database takes its turn with the other writes.
    read_only = false;
    co_await on_write_queue(job);
  }
  if (!done) co_return std::unexpected(done.error());
  co_return rows;
}

Task<Result<std::vector<Row>>> Pool::co_query(std::string_view sql, const std::vector<Value>& params) {
  return co_read(sql, params, /*first_only=*/false);
}

Task<Result<std::vector<Row>>> Pool::co_query(std::string_view sql) { return co_query(sql, NO_PARAMS); }

Task<Result<std::optional<Row>>> Pool::co_query_optional(std::string_view sql, const std::vector<Value>& params) {
  auto rows = co_await co_read(sql, params, /*first_only=*/true);
  if (!rows) co_return std::unexpected(rows.error());
  if (rows->empty()) co_return std::optional<Row>{};
  co_return std::optional<Row>{std::move(rows->front())};
}

Task<Result<std::optional<Row>>> Pool::co_query_optional(std::string_view sql) {
  return co_query_optional(sql, NO_PARAMS);
}

Task<Result<std::int64_t>> Pool::co_execute(std::string_view sql, const std::vector<Value>& params) {
  Result<std::int64_t> done = 0;
  co_await on_write_queue([&](Result<Lease>& lease) {
    if (lease)
      done = lease->execute(sql, params);
    else
      done = std::unexpected(lease.error());
  });
  co_return done;
}

Task<Result<std::int64_t>> Pool::co_execute(std::string_view sql) { return co_execute(sql, NO_PARAMS); }

// ---- The blocking API.

Result<std::vector<Row>> Pool::query(std::string_view sql, const std::vector<Value>& params) {
  return on_lease(*this, [&](Lease& lease) { return lease.query(sql, params); });
}

Result<std::optional<Row>> Pool::query_optional(std::string_view sql, const std::vector<Value>& params) {
  return on_lease(*this, [&](Lease& lease) { return lease.query_optional(sql, params); });
}

Result<std::int64_t> Pool::execute(std::string_view sql, const std::vector<Value>& params) {
  Result<std::int64_t> done = 0;
  run_write([&](Result<Lease>& lease) {
    if (lease)
      done = lease->execute(sql, params);
    else
      done = std::unexpected(lease.error());
  });
  return done;
}

Status Pool::execute_script(std::string_view sql) {
  Status done;
  run_write([&](Result<Lease>& lease) {
    if (lease)
      done = lease->execute_script(sql);
    else
      done = std::unexpected(lease.error());
  });
  return done;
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
