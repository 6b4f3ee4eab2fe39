#include "common/sqlite_pool_internal.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <map>

namespace orvane::db {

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

std::shared_ptr<WriteQueue> WriteQueue::for_file(const std::string& path) {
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

WriteQueue::~WriteQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  posted_.notify_one();
  thread_.join();
}

void WriteQueue::post(std::move_only_function<void()> run, Pool::Write* write) {
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{std::move(run), write});
  }
  posted_.notify_one();
}

void WriteQueue::work() {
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

thread_local const WriteQueue* WriteQueue::current_ = nullptr;

// ---- Writes on the queue, alone or in batches.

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

}  // namespace orvane::db
