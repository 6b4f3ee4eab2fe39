#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

// g++ 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/own_thread.h"

#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include <boost/asio.hpp>

namespace orvane::http {

namespace asio = boost::asio;

Task<void> run_on_own_thread(std::function<void()> work) {
  std::exception_ptr failure;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&failure](auto handler, std::function<void()> job) {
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
        try {
          std::thread([task] { (*task)(); }).detach();
        } catch (const std::system_error&) {
          (*task)();
        }
      },
      asio::use_awaitable, std::move(work));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace orvane::http
