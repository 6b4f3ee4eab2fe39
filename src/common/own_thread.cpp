#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

// g++ 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/own_thread.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio.hpp>

namespace orvane::http {

namespace asio = boost::asio;

// Shared by the pool and its threads, which are detached: a thread blocked in
// its job never holds up the pool's owner (nor the end of the process).
struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::deque<std::function<void()>> queue;
  std::size_t max_threads = 1;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool closing = false;

  static void serve(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
      ++state->idle;
      state->work_ready.wait(lock, [&] { return !state->queue.empty() || state->closing; });
      --state->idle;
      if (state->queue.empty()) break;  // closing, and nothing left to do
      auto job = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the next wait
      lock.lock();
    }
    --state->threads;
  }
};

BlockingPool::BlockingPool(std::size_t threads) : state_(std::make_shared<State>()) {
  state_->max_threads = threads == 0 ? 1 : threads;
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->work_ready.notify_all();
}

void BlockingPool::post(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  // Jobs already queued are counted against the idle threads that will take them.
  const bool start_thread = state_->idle <= state_->queue.size() && state_->threads < state_->max_threads;
  if (start_thread) {
    try {
      std::thread(State::serve, state_).detach();
      ++state_->threads;
    } catch (const std::system_error&) {
      if (state_->threads == 0) {
        lock.unlock();
        job();
        return;
      }
    }
  }
  state_->queue.push_back(std::move(job));
  lock.unlock();
  state_->work_ready.notify_one();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

BlockingPool& default_blocking_pool() {
  // Never destroyed: work may still be running on it while the process ends.
  static auto* pool = new BlockingPool(8);
  return *pool;
}

Task<void> run_on_own_thread(BlockingPool& pool, std::function<void()> work) {
  std::exception_ptr failure;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&failure, &pool](auto handler, std::function<void()> job) {
        // The guard keeps the caller's event loop from running out of work
        // while the job runs; the handler (and with it the coroutine frame)
        // is owned by the job until it is posted back.
        auto executor = asio::get_associated_executor(handler);
        auto body = [&failure, job = std::move(job), handler = std::move(handler),
                     guard = asio::make_work_guard(executor)]() mutable {
              try {
                job();
              } catch (...) {
                failure = std::current_exception();
              }
              auto resume_on = guard.get_executor();
              asio::post(resume_on, std::move(handler));
              guard.reset();
            };
        auto task = std::make_shared<decltype(body)>(std::move(body));
        pool.post([task] { (*task)(); });
      },
      asio::use_awaitable, std::move(work));
  if (failure) std::rethrow_exception(failure);
}

Task<void> run_on_own_thread(std::function<void()> work) {
  return run_on_own_thread(default_blocking_pool(), std::move(work));
}

}  // namespace orvane::http
