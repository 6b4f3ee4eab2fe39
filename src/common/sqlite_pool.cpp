#include "common/sqlite_pool.h"

#include "common/sqlite_connection.h"

#include <sqlite3.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace orvane::db {

namespace asio = boost::asio;

// A single-statement write of co_execute: its statement, its arrival, and
// its result once run (alone or in a batch).
struct Pool::Write {
  Pool* pool;
  // One statement (co_execute), or several committed together (co_execute_all).
  std::span<const Statement> statements;
  std::chrono::steady_clock::time_point arrival;
  Result<std::int64_t> done = 0;
  std::size_t failed_at = 0;  // the statement that failed, when `done` is an error
  bool ran = false;           // set by a batch whose COMMIT succeeded
};

// The one thread on which the process's writes to one database file run, in
// the order they were posted. Shared by every pool open on that file. Writes
// of one statement waiting next to each other are handed to the pool as one
// batch (Pool::run_batch); a queue holding one write runs it at once.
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

  WriteQueue() : thread_([this] { work(); }) {}
  ~WriteQueue() {  // after the work already posted
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    posted_.notify_one();
    thread_.join();
  }

  void post(std::move_only_function<void()> run, Pool::Write* write) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(Entry{std::move(run), write});
    }
    posted_.notify_one();
  }
  // Whether the calling thread is this queue's.
  bool on_thread() const { return current_ == this; }

 private:
  struct Entry {
    std::move_only_function<void()> run;
    Pool::Write* write;
  };

  void work() {
    current_ = this;
    std::vector<Entry> taken;
    std::vector<Pool::Write*> batch;
    while (true) {
      {
        std::unique_lock lock(mutex_);
        posted_.wait(lock, [&] { return stopping_ || !entries_.empty(); });
        if (entries_.empty()) return;  // stopping, and everything posted has run
        taken.push_back(std::move(entries_.front()));
        entries_.pop_front();
        // Only what is already waiting: a write alone never waits for company.
        if (Pool::Write* first = taken.front().write) {
          while (!entries_.empty() && taken.size() < Pool::MAX_BATCH && entries_.front().write &&
                 Pool::can_share(*first, *entries_.front().write)) {
            taken.push_back(std::move(entries_.front()));
            entries_.pop_front();
          }
        }
      }
      if (taken.size() > 1) {
        for (auto& entry : taken) batch.push_back(entry.write);
        Pool::run_batch(batch);
        batch.clear();
      }
      // In arrival order: each completes (or, not run by the batch, runs alone).
      for (auto& entry : taken) entry.run();
      taken.clear();
    }
  }

  static thread_local const WriteQueue* current_;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Entry> entries_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the members above exist
};

thread_local const WriteQueue* WriteQueue::current_ = nullptr;

struct Pool::State {
  std::string path;
  PoolOptions options;
  std::mutex mutex;
  std::condition_variable returned;
  std::vector<std::unique_ptr<Connection>> idle;
  std::size_t open = 0;
  std::size_t waiting = 0;
  std::atomic<std::uint64_t> busy_waits{0};
  std::atomic<std::uint64_t> batched_writes{0};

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

std::uint64_t Pool::batched_writes() const { return state_->batched_writes.load(std::memory_order_relaxed); }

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

void Pool::post_write(std::move_only_function<void()> run, Write* write) {
  State& st = *state_;
  // Counted and posted under one lock: whoever sees the count has also seen
  // the write take its place in the queue, so a write made after that is
  // queued behind it.
  std::lock_guard lock(st.mutex);
  ++st.queued_writes;
  st.writes->post(
      [&st, run = std::move(run)]() mutable {
        run();
        // Notified under the lock: once the count reaches zero the pool may be
        // destroyed, condition variable included, as soon as the lock is free.
        std::lock_guard done(st.mutex);
        --st.queued_writes;
        st.writes_done.notify_all();
      },
      write);
}

bool Pool::can_share(const Write& first, const Write& other) {
  // The batch runs on a connection of the first write's pool.
  return first.pool == other.pool || first.pool->state_->options.on_connect == other.pool->state_->options.on_connect;
}

void Pool::run_batch(std::span<Write* const> writes) {
  const auto limit = [](const Write& w) { return w.arrival + w.pool->state_->options.busy_timeout; };
  // Whatever goes wrong below leaves every write not run: each then runs
  // alone, as it would have without the batch. The lease ends (rolling back
  // a transaction left open) before any write completes: a pool may end as
  // soon as its last write has.
  auto lease = writes.front()->pool->acquire();
  if (!lease) return;
  Connection& conn = *lease->conn_;
  // The lock is awaited no longer than the oldest write may wait.
  conn.set_deadline(limit(*writes.front()));
  if (!conn.run("BEGIN IMMEDIATE", NO_PARAMS, nullptr)) return;
  for (Write* w : writes) {
    conn.set_deadline(limit(*w));
    // A failing statement undoes only itself; several statements that stand
    // or fall together get a savepoint.
    const bool together = w->statements.size() > 1;
    if (together && !conn.run("SAVEPOINT together", NO_PARAMS, nullptr)) return;
    for (std::size_t i = 0; i < w->statements.size(); ++i) {
      w->done = conn.run(w->statements[i].sql, *w->statements[i].params, nullptr);
      if (w->done) continue;
      // A failure that ended the transaction took the writes before it along.
      if (!conn.in_transaction()) return;
      w->failed_at = i;
      break;
    }
    if (together && !w->done && !conn.run("ROLLBACK TO together", NO_PARAMS, nullptr)) return;
    if (together && !conn.run("RELEASE together", NO_PARAMS, nullptr)) return;
  }
  conn.set_deadline(limit(*writes.front()));
  if (!conn.run("COMMIT", NO_PARAMS, nullptr)) return;
  for (Write* w : writes) {
    w->ran = true;
    w->pool->state_->batched_writes.fetch_add(1, std::memory_order_relaxed);
  }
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

// ---- Read transactions.

bool Pool::run_snapshot(Connection& conn, SnapshotJob& job) {
  // A deferred BEGIN takes no lock: the first statement takes the shared lock
  // and the transaction keeps it, so only that statement can find the
  // database locked.
  if (auto begun = conn.run("BEGIN", NO_PARAMS, nullptr); !begun) {
    Result<Snapshot*> failed = std::unexpected(begun.error());
    job(failed);
    return true;
  }
  Snapshot snapshot(conn);
  Result<Snapshot*> begun = &snapshot;
  job(begun);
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
  auto rows = co_await co_read(sql, params, /*first_only=*/true);
  if (!rows) co_return std::unexpected(rows.error());
  if (rows->empty()) co_return std::optional<Row>{};
  co_return std::optional<Row>{std::move(rows->front())};
}

Task<Result<std::optional<Row>>> Pool::co_query_optional(std::string_view sql) {
  return co_query_optional(sql, NO_PARAMS);
}

namespace {

// Whether `sql` is one INSERT, UPDATE, DELETE or REPLACE, which runs the same
// inside a transaction as alone (unlike e.g. BEGIN, VACUUM or some PRAGMAs).
bool joins_batches(std::string_view sql) {
  std::size_t at = 0;
  while (at < sql.size()) {
    const char c = sql[at];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++at;
    } else if (sql.substr(at, 2) == "--") {
      at = sql.find('\n', at);
      if (at == std::string_view::npos) return false;
    } else if (sql.substr(at, 2) == "/*") {
      at = sql.find("*/", at + 2);
      if (at == std::string_view::npos) return false;
      at += 2;
    } else {
      break;
    }
  }
  std::size_t word_end = at;
  while (word_end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[word_end]))) ++word_end;
  const std::string_view word = sql.substr(at, word_end - at);
  const auto is = [word](std::string_view keyword) {
    return std::ranges::equal(word, keyword, [](char a, char b) {
      return std::toupper(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
    });
  };
  return is("INSERT") || is("UPDATE") || is("DELETE") || is("REPLACE");
}

}  // namespace

Task<Result<std::int64_t>> Pool::co_execute(std::string_view sql, const std::vector<Value>& params) {
  const Statement statement{sql, &params};
  Write write{.pool = this, .statements = {&statement, 1}, .arrival = std::chrono::steady_clock::now()};
  co_await on_write_queue_as(write);
  co_return std::move(write.done);
}

Task<Status> Pool::co_execute_all(std::span<const Statement> statements, std::size_t* failed_at) {
  Write write{.pool = this, .statements = statements, .arrival = std::chrono::steady_clock::now()};
  co_await on_write_queue_as(write);
  if (failed_at) *failed_at = write.failed_at;
  if (!write.done) co_return std::unexpected(write.done.error());
  co_return Status{};
}

Task<void> Pool::on_write_queue_as(Write& write) {
  // What runs when no batch ran the write: one statement as it is; several
  // in a transaction of their own (a failure leaves it open, and the lease's
  // end rolls it back).
  Job alone = [&write](Result<Lease>& lease) {
    write.failed_at = 0;
    if (!lease) {
      write.done = std::unexpected(lease.error());
      return;
    }
    const auto& statements = write.statements;
    if (statements.size() == 1) {
      write.done = lease->execute(statements[0].sql, *statements[0].params);
      return;
    }
    write.done = lease->execute("BEGIN IMMEDIATE");
    for (std::size_t i = 0; write.done && i < statements.size(); ++i) {
      write.done = lease->execute(statements[i].sql, *statements[i].params);
      if (!write.done) write.failed_at = i;
    }
    if (write.done) write.done = lease->execute("COMMIT");
  };
  const bool batchable = std::ranges::all_of(write.statements, [](const Statement& s) { return joins_batches(s.sql); });
  const Released released = std::make_shared<std::atomic<bool>>(false);
  co_await hand_off([this, &write, batchable](auto run) { post_write(std::move(run), batchable ? &write : nullptr); },
                    [this, &write, &alone] {
                      if (!write.ran) run_leased(alone, write.arrival);
                    },
                    released);
  wait_released(released);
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
