// Work that blocks (a child program, a transfer through a blocking client)
// awaited from a coroutine without holding the event loop's thread: the work
// runs on a thread of a bounded pool, and the coroutine resumes on its own
// executor once the work has returned.
//
// A pool has a fixed number of threads, started as work first needs them and
// kept from then on; work beyond them waits in a queue in arrival order. So
// any number of waiting requests costs at most that many threads, and work
// that blocks for long is given a pool of its own, apart from short work.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/http_types.h"

namespace orvane::http {

class BlockingPool {
 public:
  // At most `threads` threads (0 counts as 1).
  explicit BlockingPool(std::size_t threads);
  // Work already handed in still runs; the threads end once the queue is empty.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` for the next free thread. When no thread can be started and
  // the pool has none yet, `job` runs on the calling thread.
  void post(std::function<void()> job);

  // Threads started so far, and jobs waiting for a thread.
  std::size_t threads() const;
  std::size_t queued() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's pool for work that no other pool is named for (8 threads).
BlockingPool& default_blocking_pool();

// Runs `work` on a thread of `pool` and resumes the awaiting coroutine when it
// has returned; an exception thrown by `work` is thrown again in the
// coroutine. The coroutine stays suspended (its frame alive) until `work` has
// ended, so `work` may refer to the coroutine's locals.
Task<void> run_on_own_thread(BlockingPool& pool, std::function<void()> work);
// The same on the default pool.
Task<void> run_on_own_thread(std::function<void()> work);

// The same for work that gives a value.
template <class F>
Task<std::invoke_result_t<F&>> on_own_thread(BlockingPool& pool, F work) {
  std::optional<std::invoke_result_t<F&>> out;
  std::function<void()> run = [&out, &work] { out.emplace(work()); };
  co_await run_on_own_thread(pool, std::move(run));
  co_return std::move(*out);
}
template <class F>
Task<std::invoke_result_t<F&>> on_own_thread(F work) {
  return on_own_thread(default_blocking_pool(), std::move(work));
}

}  // namespace orvane::http
