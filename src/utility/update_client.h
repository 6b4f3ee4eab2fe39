// The HTTPS client that all update traffic uses (libcurl): redirects are not
// followed, every connection must be made within 15 s, the user agent names the
// utility and its version, and the server certificate is verified against the
// system's trusted authorities.
//
// Two environment settings let tests reach a local server; neither changes
// which URLs the updater accepts:
//   ORVANE_UPDATE_CONNECT_TO  "host:443:127.0.0.1:port": connect there instead
//                             (the certificate must still name the host)
//   ORVANE_UPDATE_CAINFO      a PEM file of further trusted authorities
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "utility/handlers.h"

#ifndef ORVANE_UPDATE_HOST
#define ORVANE_UPDATE_HOST "updates.orvane.test"
#endif

namespace orvane::utility::updater {

// Host name of the vendor's update server (no scheme, port or path).
inline constexpr std::string_view UPDATE_HOST = ORVANE_UPDATE_HOST;
// The utility's own version and the product it updates.
inline constexpr std::string_view PRODUCT_KEY = "center";
inline constexpr std::string_view CURRENT_VERSION = handlers::UTILITY_VERSION;
// PRODUCT_KEY + "-utility/" + CURRENT_VERSION.
inline constexpr std::string_view USER_AGENT = "center-utility/1.2.1";
// Every connection of the update client.
inline constexpr std::chrono::seconds CONNECT_LIMIT{15};

inline constexpr std::string_view CONNECT_TO_VARIABLE = "ORVANE_UPDATE_CONNECT_TO";
inline constexpr std::string_view CAINFO_VARIABLE = "ORVANE_UPDATE_CAINFO";

class UpdateClient;

// Ends transfers from another thread at once: a transfer that watches it stops
// as soon as it is set, and one that begins afterwards ends before it connects.
// Once set it stays set. Thread-safe; must outlive the transfers that watch it.
class TransferStop {
 public:
  void set();
  bool is_set() const;
  // A transfer under way on the libcurl multi handle `multi` asks to be woken
  // by set(); false (and nothing watched) when the stop is set already.
  bool watch(void* multi) const;
  // The transfer on `multi` has ended: set() no longer wakes it.
  void unwatch(void* multi) const;

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  mutable std::vector<void*> watching_;  // the transfers under way (their libcurl multi handles)
};

// What one GET reports as it goes, and its time limits.
struct TransferHooks {
  // The final response head arrived with this status code; false ends the transfer.
  std::function<bool(unsigned status)> on_head;
  // The next piece of the body arrived; false ends the transfer.
  std::function<bool(std::string_view chunk)> on_chunk;
  // Longest time from the start of the request until the response head; zero: no limit.
  std::chrono::milliseconds head_limit{0};
  // Longest wait for the next piece of the body once the head is in; zero: no limit.
  std::chrono::milliseconds stall_limit{0};
  // Longest time for the whole transfer, head and body; zero: no limit.
  std::chrono::milliseconds total_limit{0};
  // Asked at least once a second while the transfer runs: true ends it
  // (nobody will use what it brings).
  std::function<bool()> abandoned{};
  // When set, ends the transfer at once (reported as abandoned).
  const TransferStop* stop = nullptr;
};

struct TransferResult {
  enum class End {
    complete,        // the whole body arrived
    stopped,         // a hook returned false
    head_timed_out,  // head_limit passed before the head
    stalled,         // stall_limit passed between two pieces of the body
    took_too_long,   // total_limit passed
    abandoned,       // `abandoned` said so, or `stop` was set
    failed,          // connection, TLS, protocol or read failure: see `error`
  };
  End end = End::complete;
  bool head_received = false;
  std::string error;  // the client library's text when `end` is failed
};

// One client (a libcurl handle with the settings above). Move-only.
class UpdateClient {
 public:
  UpdateClient(UpdateClient&&) noexcept;
  UpdateClient& operator=(UpdateClient&&) noexcept;
  ~UpdateClient();

  // Sends GET `url` and hands the answer to `hooks` until it ends.
  TransferResult get(const std::string& url, const TransferHooks& hooks);

 private:
  struct Impl;
  explicit UpdateClient(std::unique_ptr<Impl> impl);
  friend Result<UpdateClient> http_client();
  std::unique_ptr<Impl> impl_;
};

// A new client, or "failed to build the HTTP client: {}" with the library's text.
Result<UpdateClient> http_client();

// Bounded GET: the whole body of `url`, which must answer 200-299 within
// `head_limit` and be no longer than `limit` bytes (exactly `limit` is taken);
// a body that sends nothing for `stall_limit`, or that is not complete
// `total_limit` after the request began (zero: no such limit), is given up,
// and so is a transfer that `abandoned` (when set) reports unwanted or that
// `stop` (when given) ends.
// Errors: "timed out contacting {host}", "failed to contact {host}: {}",
// "{url} returned {status}" (a redirect included, e.g. "302 Found"),
// "{url} is larger than expected", "download failed: {}".
Result<std::string> fetch_small(UpdateClient& client, const std::string& url, std::size_t limit,
                                std::chrono::milliseconds head_limit, std::chrono::milliseconds stall_limit,
                                std::chrono::milliseconds total_limit = {},
                                const std::function<bool()>& abandoned = {}, const TransferStop* stop = nullptr);

}  // namespace orvane::utility::updater
