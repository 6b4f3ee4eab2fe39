// Errors as values: every fallible operation returns Result<T> (or Status),
// whose error carries the system's own message text.
//
// The error policy of the whole code base:
//   - Library code (src/common, src/platform, the servers' modules, the
//     supervisor's modules) returns Result or Status for every failure,
//     including ones that "cannot happen" such as a failing random source.
//   - Only program entry and start-up (main, the run_* start-up functions)
//     end the process: they turn a failed Result into the written message
//     and exit code. Nothing below them calls abort, exit or quick_exit, and
//     nothing throws.
//   - Exceptions of libraries (yaml-cpp, nlohmann-json, std) are caught where
//     the library is called and turned into values. One that escapes anyway
//     is a fault: the HTTP server answers 500 for it, http::run_blocking gives
//     it back as an error, and it never ends the process.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace orvane {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace orvane
