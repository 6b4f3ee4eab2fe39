// Outbound HTTP/1.1 calls (plain HTTP on the loopback interface, HTTPS for
// updates). Every call has a time limit covering connect and the whole exchange,
// and a limit on the size of the reply it reads into memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "common/http_types.h"

namespace orvane::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Largest reply body a call reads by default: log posts, index checks and
// token requests are answered in a few kilobytes.
inline constexpr std::size_t DEFAULT_REPLY_LIMIT = 1024 * 1024;

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // "http://127.0.0.1:7280/api/v1/..."
  HeaderList headers{};  // an empty value keeps out a header the client would add itself
  std::string body{};
  std::chrono::milliseconds timeout{5000};
  // A reply body longer than this fails the call.
  std::size_t reply_limit = DEFAULT_REPLY_LIMIT;
};

struct ClientResponse {
  unsigned status = 0;  // the status line's code
  HeaderList headers{};
  std::string body{};
};

// Sends one request and waits for the whole answer, holding the calling
// thread. Fails with a readable text when the peer cannot be reached, the
// exchange breaks off, the time limit ends or the reply passes its size limit.
Result<ClientResponse> send(const ClientRequest& request);

// The same call as a coroutine on the caller's executor: waiting holds no
// thread. Plain "http://" addresses only.
Task<Result<ClientResponse>> send_async(ClientRequest request);

// POSTs bodies to one fixed address with fixed headers, each body on a new
// connection of its own, as send_async would: the same bytes on the wire, the
// same time limit and reply limit, the same failure texts. The address is read
// and the request head written once, when the poster is made, so a post costs
// little beyond its connection. An address that is not a numeric "http://"
// one is posted to through send_async.
class FixedPost {
 public:
  FixedPost(std::string url, HeaderList headers, std::chrono::milliseconds timeout,
            std::size_t reply_limit = DEFAULT_REPLY_LIMIT);

  // Sends `body` and waits for the whole reply; gives its status code. Runs on
  // the caller's executor; a post under way keeps what it needs of the poster.
  Task<Result<unsigned>> post(std::string body) const;

 private:
  struct Prepared;
  std::shared_ptr<const Prepared> prepared_;
};

// Runs a task to its end on a private event loop of the calling thread
// (start-up, tests); not for use inside another task. Tasks report failures
// as values; an exception escaping one is a fault and comes back as the error
// ("Task failed: <what>"), as the server answers 500 for one escaping a handler.
Status run_blocking(Task<void> task);
template <class T>
Result<T> run_blocking(Task<T> task) {
  std::optional<T> out;
  auto done = run_blocking([](Task<T> t, std::optional<T>& o) -> Task<void> { o.emplace(co_await std::move(t)); }(
      std::move(task), out));
  if (!done) return std::unexpected(done.error());
  return std::move(*out);
}

}  // namespace orvane::http
