// Access lines and error records of the authorization server, shipped one by
// one as NDJSON to the log store's ingest API.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::gatehouse {

// Status texts that handlers put in their access lines.
inline constexpr std::string_view STATUS_200 = "200 OK";
inline constexpr std::string_view STATUS_201 = "201 Created";
inline constexpr std::string_view STATUS_204 = "204 No Content";
inline constexpr std::string_view STATUS_400 = "400 Bad Request";
inline constexpr std::string_view STATUS_404 = "404 Not Found";
inline constexpr std::string_view STATUS_409 = "409 Conflict";
inline constexpr std::string_view STATUS_500 = "500 Server Internal Error";

// Base address used when QUICKWIT_URL is missing.
inline constexpr std::string_view DEFAULT_LOG_STORE_URL = "http://127.0.0.1:7280";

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

// The ingest address for the current QUICKWIT_URL.
std::string ingest_url();

// Posts one record and waits for the post to end. A failure costs one error
// line "Log ingestion failed: ..." on standard error; nothing is returned.
void log(std::string_view level, std::string_view user, std::string_view body);

// "method: {}, path: {}, query: {}, user_id: {}, client: {}, status_code: {}, response_size: {}"
std::string access_line(const RequestLine& request, std::string_view user_id, std::string_view status_text,
                        std::uint64_t response_size);

// Ships the access line as an INFO record with an empty user.
void access_logging(const RequestLine& request, std::string_view user_id, std::string_view status_text,
                    std::uint64_t response_size);

}  // namespace orvane::gatehouse
