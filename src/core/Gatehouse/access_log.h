// Access lines and error records of the authorization server, shipped one by
// one as NDJSON to the log store's ingest API.
//
// The access log is one object of the application state, made at start-up
// with the log store's address. Shipping is asynchronous: a handler awaits its
// post, and the wait holds no worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "common/http_types.h"

namespace orvane::gatehouse {

// Status texts that handlers put in their access lines.
inline constexpr std::string_view STATUS_200 = "200 OK";
inline constexpr std::string_view STATUS_201 = "201 Created";
inline constexpr std::string_view STATUS_204 = "204 No Content";
inline constexpr std::string_view STATUS_400 = "400 Bad Request";
inline constexpr std::string_view STATUS_404 = "404 Not Found";
inline constexpr std::string_view STATUS_409 = "409 Conflict";
inline constexpr std::string_view STATUS_500 = "500 Server Internal Error";

// How long one post may take before it counts as failed; a log store that
// holds the connection open must not hold the request with it.
inline constexpr std::chrono::milliseconds LOG_POST_TIME_LIMIT{5000};

// What an access line reports of the request itself.
struct RequestLine {
  std::string method;
  std::string path;    // as received, not percent-decoded; "/" when empty
  std::string query;   // raw text after "?", empty when none
  std::string client;  // peer "address:port" ("[v6]:port"), or "unknown"
};

// The record's JSON object (13 keys, all strings, written in sorted order).
nlohmann::json create_log_record(std::string_view level, std::string_view user, std::string_view body);

// The record as one NDJSON line: the compact JSON text of create_log_record
// (the same bytes the generic JSON writer gives) and a line feed, written
// without building the object.
std::string log_record_line(std::string_view level, std::string_view user, std::string_view body);

// The ingest address under a log store's base address, e.g. "http://127.0.0.1:7280":
// the base unchanged, then "/api/v1/orvane/ingest" (a base ending in "/" gives two slashes).
std::string ingest_url(std::string_view base);

// "method: {}, path: {}, query: {}, user_id: {}, client: {}, status_code: {}, response_size: {}"
std::string access_line(const RequestLine& request, std::string_view user_id, std::string_view status_text,
                        std::uint64_t response_size);

// Where the records go.
class AccessLog {
 public:
  virtual ~AccessLog() = default;

  // Builds the record (log_record_line, the bytes of create_log_record) and
  // ships it; completes when the shipping has ended. Never fails.
  virtual http::Task<void> log(std::string level, std::string user, std::string body) = 0;

  // Ships the access line as an INFO record with an empty user.
  http::Task<void> access_logging(const RequestLine& request, std::string_view user_id, std::string_view status_text,
                                  std::uint64_t response_size);
};

// Posts every record on a new connection of its own (the request prepared
// once, see http::FixedPost), with LOG_POST_TIME_LIMIT and a reply limit. A post that cannot be made or brings no reply costs one
// error line "Log ingestion failed: ..." on standard error; the answer of the
// log store is not looked at.
class LogStoreShipper final : public AccessLog {
 public:
  explicit LogStoreShipper(std::string base_url);

  http::Task<void> log(std::string level, std::string user, std::string body) override;

  const std::string& ingest_url() const { return ingest_url_; }

 private:
  std::string ingest_url_;
  http::FixedPost poster_;
};

}  // namespace orvane::gatehouse
