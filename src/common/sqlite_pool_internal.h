// What the pool's pieces share (common/sqlite_pool.h): its state, the write
// queue of a database file, and the hand-off of a coroutine's work to the
// database layer's threads. Internal to the pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/sqlite_connection.h"
#include "common/sqlite_pool.h"

namespace orvane::db {

namespace asio = boost::asio;

// The one thread on which the process's writes to one database file run, in
// the order they were posted. Shared by every pool open on that file. Writes
// of one statement waiting next to each other are handed to the pool as one
// batch (Pool::run_batch); a queue holding one write runs it at once.
class WriteQueue {
 public:
  static std::shared_ptr<WriteQueue> for_file(const std::string& path);

  WriteQueue() : thread_([this] { work(); }) {}
  ~WriteQueue();  // after the work already posted

  void post(std::move_only_function<void()> run, Pool::Write* write);
  // Whether the calling thread is this queue's.
  bool on_thread() const { return current_ == this; }

 private:
  struct Entry {
    std::move_only_function<void()> run;
    Pool::Write* write;
  };

  void work();

  static thread_local const WriteQueue* current_;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Entry> entries_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the members above exist
};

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

inline const std::vector<Value> NO_PARAMS;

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
inline void wait_released(const Released& released) {
  while (!released->load(std::memory_order_acquire)) std::this_thread::yield();
}

}  // namespace orvane::db
