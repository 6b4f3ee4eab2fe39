/*
 * A pool of SQLite connections to the file named by a "sqlite:" address, opened on demand up to
 * max_connections and shared through a mutex-guarded State. acquire and take_idle hand out
 * connections, and a Lease gives each one back through release, which resets it or drops it.
 * Coroutine reads first try an idle connection that does not wait. If the database is locked, or
 * no connection is idle, they move to a thread pool started on first use, and statements that
 * would write go to the write queue. The blocking API leases a connection directly, except execute
 * and execute_script, which go through run_write. The destructor joins the read threads and then
 * waits for queued writes to finish.
 */
#include "common/sqlite_pool.h"

#include "common/sqlite_pool_internal.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

namespace orvane::db {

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

// Read threads are joined first, then this blocks until queued_writes reaches zero.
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
  // Zero limits are raised to 1. The first connection is opened here, so a bad path or a file that
  // is not a database fails at open rather than at first use.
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

// Expired idle connections are dropped and counted out of `open`. The most recently returned one
// is then taken from the back. Returns null when nothing is idle or when the one taken sits on a
// moved file.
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
    // Removes the slots whose connections were moved into `expired`.
    std::erase(st.idle, nullptr);
    st.open -= expired.size();
    if (!st.idle.empty()) {
      conn = std::move(st.idle.back());
      st.idle.pop_back();
    }
  }
  // Freed slots let waiters at the connection limit open new connections, so all of them are
  // woken.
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
  // The deadline is fixed once, so repeated waits share one acquire_timeout budget.
  const auto deadline = Connection::Clock::now() + options.acquire_timeout.value_or(std::chrono::milliseconds(0));
  while (true) {
    if (auto conn = take_idle()) return Lease(this, std::move(conn));
    std::unique_lock lock(st.mutex);
    // take_idle may have found nothing only because its connection was moved away, so idle is
    // checked again under the lock.
    if (!st.idle.empty()) continue;
    if (st.open < options.max_connections) {
      // The slot is reserved before connecting outside the lock, so concurrent callers cannot
      // exceed max_connections. On failure the slot is given back and one waiter is woken to try.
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
    // A timeout fails only if there is still no idle connection and no free slot. Otherwise the
    // loop retries, and any later wait times out at once.
    if (timed_out && st.idle.empty() && st.open >= options.max_connections)
      return fail("timed out waiting for a database connection");
  }
}

void Pool::release(std::unique_ptr<Connection> conn) {
  // The next holder must start without a transaction, with the default busy wait, and with the
  // idle limit measured from this return.
  conn->reset_transaction();
  conn->set_no_wait(false);
  conn->set_deadline(std::nullopt);
  conn->touch();
  // A connection whose last statement found its file moved or replaced is closed rather than kept
  // idle.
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
  // Either an idle connection or a free slot is now available, so one waiter can proceed.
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

std::uint64_t Pool::batched_writes() const { return state_->batched_writes.load(std::memory_order_relaxed); }

namespace {

// Runs `f` on a connection leased for this one call.
template <class F>
auto on_lease(Pool& pool, F f) -> decltype(f(std::declval<Pool::Lease&>())) {
  // A failed acquire becomes the error of `f`'s own result type.
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error());
  return f(*lease);
}

}  // namespace

// ---- The read threads.

void Pool::run_leased(Job& job, std::chrono::steady_clock::time_point arrival) {
  auto lease = acquire();
  // The deadline counts from arrival, not from when a thread picks the job up. With a 5000 ms
  // busy_timeout and 2 s in the queue, the lock wait is at most about 3 s. The job also receives a
  // failed lease.
  if (lease) lease->conn_->set_deadline(arrival + state_->options.busy_timeout);
  job(lease);
}

Task<void> Pool::on_read_threads(Job job) {
  State& st = *state_;
  // The thread pool is created once, on the first read that needs it, with read_threads threads.
  std::call_once(st.reads_started, [&] { st.reads = std::make_unique<asio::thread_pool>(st.options.read_threads); });
  const auto arrival = std::chrono::steady_clock::now();
  const Released released = std::make_shared<std::atomic<bool>>(false);
  co_await hand_off([&st](auto run) { asio::post(*st.reads, std::move(run)); },
                    [this, &job, arrival] { run_leased(job, arrival); }, released);
  wait_released(released);
}

Pool::ReadNow Pool::try_read_now(std::string_view sql, const std::vector<Value>& params, std::vector<Row>& rows,
                                 bool first_only, Result<std::int64_t>& done) {
  // This never opens a connection or waits. With no wait, a locked database reports busy at once,
  // and read_only refuses statements that would write.
  auto conn = take_idle();
  if (!conn) return ReadNow::Wait;
  conn->set_no_wait(true);
  done = conn->run(sql, params, &rows, first_only, /*read_only=*/true);
  ReadNow outcome = ReadNow::Done;
  if (!done && conn->busy()) outcome = ReadNow::Wait;
  if (!done && conn->last_code() == Connection::NOT_READ_ONLY) outcome = ReadNow::Write;
  release(std::move(conn));
  // Rows are cleared so that the fallback path starts from none.
  if (outcome != ReadNow::Done) rows.clear();
  return outcome;
}

Task<Result<std::vector<Row>>> Pool::co_read(std::string_view sql, const std::vector<Value>& params,
                                             bool first_only) {
  std::vector<Row> rows;
  Result<std::int64_t> done = 0;
  // On Wait, the statement is not yet known to be read-only, because no connection checked it. The
  // read-thread job may therefore still flip `now` to Write. For example, an INSERT issued while
  // every connection is in use is refused on a read thread and then runs on the write queue.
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

// ---- Read transactions.

bool Pool::run_snapshot(Connection& conn, SnapshotJob& job) {
  // A deferred BEGIN takes no lock: the first statement takes the shared lock
  // and the transaction keeps it, so only that statement can find the
  // database locked.
  if (auto begun = conn.run("BEGIN", NO_PARAMS, nullptr); !begun) {
    // A failed BEGIN is reported to the job and not retried.
    Result<Snapshot*> failed = std::unexpected(begun.error());
    job(failed);
    return true;
  }
  Snapshot snapshot(conn);
  Result<Snapshot*> begun = &snapshot;
  job(begun);
  // A statement found the database locked under no-wait. The transaction is rolled back, and false
  // tells the caller to rerun the whole job with waiting.
  if (snapshot.busy_) {
    conn.reset_transaction();
    return false;
  }
  // Ending a read transaction releases the shared lock and never waits; a
  // failure leaves it to release(), which rolls back.
  (void)conn.run("COMMIT", NO_PARAMS, nullptr);
  return true;
}

Task<void> Pool::read_snapshot(SnapshotJob job) {
  // The job may run twice, first here without waiting and then from the start on a read thread, so
  // it must not depend on having run only once.
  if (auto conn = take_idle()) {
    bool done = false;
    {
      // The lease gives the connection back however `job` ends.
      Lease lease(this, std::move(conn));
      lease.conn_->set_no_wait(true);
      done = run_snapshot(*lease.conn_, job);
    }
    if (done) co_return;
  }
  // Locked, or every connection in use: from the start on the read threads, which wait.
  co_await on_read_threads([&job](Result<Lease>& lease) {
    if (!lease) {
      Result<Snapshot*> failed = std::unexpected(lease.error());
      job(failed);
      return;
    }
    (void)run_snapshot(*lease->conn_, job);
  });
}

Result<std::int64_t> Pool::Snapshot::run(std::string_view sql, const std::vector<Value>& params,
                                         std::vector<Row>* rows, bool first_only) {
  // Snapshot statements are always run read-only. A locked database marks the snapshot busy, which
  // makes run_snapshot retry.
  auto done = conn_.run(sql, params, rows, first_only, /*read_only=*/true);
  if (!done && conn_.busy()) busy_ = true;
  return done;
}

Result<std::vector<Row>> Pool::Snapshot::query(std::string_view sql, const std::vector<Value>& params) {
  std::vector<Row> rows;
  auto done = run(sql, params, &rows, /*first_only=*/false);
  if (!done) return std::unexpected(done.error());
  return rows;
}

Result<std::optional<Row>> Pool::Snapshot::query_optional(std::string_view sql, const std::vector<Value>& params) {
  std::vector<Row> rows;
  auto done = run(sql, params, &rows, /*first_only=*/true);
  if (!done) return std::unexpected(done.error());
  if (rows.empty()) return std::optional<Row>{};
  return std::optional<Row>{std::move(rows.front())};
}

Task<Result<std::vector<Row>>> Pool::co_query(std::string_view sql, const std::vector<Value>& params) {
  return co_read(sql, params, /*first_only=*/false);
}

Task<Result<std::vector<Row>>> Pool::co_query(std::string_view sql) { return co_query(sql, NO_PARAMS); }

Task<Result<std::optional<Row>>> Pool::co_query_optional(std::string_view sql, const std::vector<Value>& params) {
  // first_only stops stepping after the first row.
  auto rows = co_await co_read(sql, params, /*first_only=*/true);
  if (!rows) co_return std::unexpected(rows.error());
  if (rows->empty()) co_return std::optional<Row>{};
  co_return std::optional<Row>{std::move(rows->front())};
}

Task<Result<std::optional<Row>>> Pool::co_query_optional(std::string_view sql) {
  return co_query_optional(sql, NO_PARAMS);
}

// ---- The blocking API.

Result<std::vector<Row>> Pool::query(std::string_view sql, const std::vector<Value>& params) {
  // This runs on a leased connection with the full busy wait and does not refuse statements that
  // write. Only execute and execute_script go through run_write.
  return on_lease(*this, [&](Lease& lease) { return lease.query(sql, params); });
}

Result<std::optional<Row>> Pool::query_optional(std::string_view sql, const std::vector<Value>& params) {
  return on_lease(*this, [&](Lease& lease) { return lease.query_optional(sql, params); });
}

Result<std::int64_t> Pool::execute(std::string_view sql, const std::vector<Value>& params) {
  // The job stores its outcome in `done`, including a failure to lease a connection.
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
// The moved-from lease has a null connection, so its destructor gives nothing back.
Pool::Lease::Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}
Pool::Lease::~Lease() {
  // Each connection goes back through release, which resets it or closes it.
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

// Unlike run, which refuses a second statement, a script may hold several statements.
Status Pool::Lease::execute_script(std::string_view sql) { return conn_->run_script(sql); }

}  // namespace orvane::db
