// Errors as values: every fallible operation returns Result<T> (or Status),
// whose error carries the system's own message text.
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
