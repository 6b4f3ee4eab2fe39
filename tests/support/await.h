// Runs an awaited call to its end from a test's plain code.
#pragma once

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace orvane::test {

// The result of `task`, run on an io_context of its own on this thread.
template <class T>
T await(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  auto result = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
  ioc.run();
  return result.get();
}

}  // namespace orvane::test
