// Outbound HTTP/1.1 calls (plain HTTP on the loopback interface, HTTPS for
// updates). Every call has a time limit covering connect and the whole exchange.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace orvane::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // "http://127.0.0.1:7280/api/v1/..."
  HeaderList headers{};  // an empty value keeps out a header the client would add itself
  std::string body{};
  std::chrono::milliseconds timeout{5000};
};

struct ClientResponse {
  unsigned status = 0;  // the status line's code
  HeaderList headers{};
  std::string body{};
};

// Sends one request and waits for the whole answer. Fails with a readable text
// when the peer cannot be reached, the exchange breaks off or the time limit ends.
Result<ClientResponse> send(const ClientRequest& request);

}  // namespace orvane::http
