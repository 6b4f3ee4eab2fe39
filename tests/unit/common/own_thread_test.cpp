#include "common/own_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <mutex>
#include <vector>

#include "support/await.h"
#include "support/process.h"

namespace orvane::http {
namespace {

using namespace std::chrono_literals;

// Jobs that wait for `released`, then record their number. Each holds the
// record, which so outlives the last of them.
struct Jobs : std::enable_shared_from_this<Jobs> {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> all_done;

  void post(BlockingPool& pool, int jobs) {
    for (int i = 0; i < jobs; ++i) {
      pool.post([self = shared_from_this(), i, jobs] {
        self->released.wait();
        std::lock_guard lock(self->mutex);
        self->order.push_back(i);
        if (self->order.size() == static_cast<std::size_t>(jobs)) self->all_done.set_value();
      });
    }
  }
  // Releases the jobs; the order they ended in, once all have (else empty).
  std::vector<int> finish() {
    release.set_value();
    if (all_done.get_future().wait_for(30s) != std::future_status::ready) return {};
    std::lock_guard lock(mutex);
    return order;
  }
};

TEST(BlockingPool, StartsNoMoreThreadsThanItsSizeAndQueuesTheRest) {
  constexpr int JOBS = 50;
  auto jobs = std::make_shared<Jobs>();
  {
    BlockingPool pool(3);
    jobs->post(pool, JOBS);
    // Three jobs hold the three threads; the others wait their turn.
    ASSERT_TRUE(test::wait_until([&] { return pool.queued() == JOBS - 3; }, 10s));
    EXPECT_EQ(pool.threads(), 3u);
  }  // the pool's owner goes first: what it was handed still runs
  EXPECT_EQ(jobs->finish().size(), static_cast<std::size_t>(JOBS));
}

TEST(BlockingPool, QueuedWorkRunsInArrivalOrder) {
  constexpr int JOBS = 20;
  auto jobs = std::make_shared<Jobs>();
  BlockingPool pool(1);
  jobs->post(pool, JOBS);
  std::vector<int> expected(JOBS);
  for (int i = 0; i < JOBS; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(jobs->finish(), expected);
}

TEST(BlockingPool, AwaitedWorkGivesItsValueOrItsException) {
  BlockingPool pool(1);
  auto twice = [](int n) { return n * 2; };
  auto doubled = [&]() -> Task<int> { co_return co_await on_own_thread(pool, [&] { return twice(21); }); };
  EXPECT_EQ(test::await(doubled()), 42);
  auto failing = [&]() -> Task<bool> {
    std::function<void()> throws = [] { throw std::runtime_error("boom"); };
    try {
      co_await run_on_own_thread(pool, std::move(throws));
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what()) == "boom";
    }
    co_return false;
  };
  EXPECT_TRUE(test::await(failing()));
  EXPECT_EQ(pool.threads(), 1u);
}

}  // namespace
}  // namespace orvane::http
