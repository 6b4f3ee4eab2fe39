// Work that blocks (a child program, a transfer through a blocking client, a
// database call) awaited from a coroutine without holding the event loop's
// thread: the work runs on a thread of its own, and the coroutine resumes on
// its own executor once the work has returned.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/http_types.h"

namespace orvane::http {

// Runs `work` on a new thread and resumes the awaiting coroutine when it has
// returned; an exception thrown by `work` is thrown again in the coroutine.
// When no thread can be started, `work` runs on the calling thread. The
// coroutine stays suspended (its frame alive) until `work` has ended, so
// `work` may refer to the coroutine's locals.
Task<void> run_on_own_thread(std::function<void()> work);

// The same for work that gives a value.
template <class F>
Task<std::invoke_result_t<F&>> on_own_thread(F work) {
  std::optional<std::invoke_result_t<F&>> out;
  std::function<void()> run = [&out, &work] { out.emplace(work()); };
  co_await run_on_own_thread(std::move(run));
  co_return std::move(*out);
}

}  // namespace orvane::http
