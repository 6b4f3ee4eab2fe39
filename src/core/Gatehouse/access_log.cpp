/*
 * Builds log records for the authorization server in two ways that give the same bytes, as a JSON
 * object and as a hand-written NDJSON line, and ships the line to the log store. LogStoreShipper
 * posts each line through one prepared FixedPost, and AccessLog::access_logging formats an access
 * line and passes it to log().
 */
#include "Gatehouse/access_log.h"

#include <fmt/format.h>

#include "Gatehouse/list_answer.h"
#include "Gatehouse/records.h"
#include "common/console.h"
#include "common/datetime.h"
#include "common/http_client.h"
#include "common/utf8.h"
#include "platform/hostname.h"

namespace orvane::gatehouse {

nlohmann::json create_log_record(std::string_view level, std::string_view user, std::string_view body) {
  nlohmann::json record = nlohmann::json::object();
  record["timestamp"] = format_rfc3339(now_utc());
  std::string host = platform::host_name();
  // A host name that is not valid UTF-8 is replaced, since the JSON writer refuses to dump invalid
  // UTF-8 by default.
  record["host"] = is_valid_utf8(host) ? host : "unknown";
  record["user"] = user;
  record["category"] = "gatehouse-api";
  record["level"] = level;
  record["body"] = body;
  // The seven extra keys are present but empty; with the six above they make 13, which the default
  // object type keeps sorted.
  for (const char* key : {"event", "edge_id", "initiator_end", "responder_end", "channel_authorization",
                          "protocol", "port"}) {
    record[key] = "";
  }
  return record;
}

std::string log_record_line(std::string_view level, std::string_view user, std::string_view body) {
  using list_writer::append_string;
  const std::string timestamp = format_rfc3339(now_utc());
  const std::string host = platform::host_name();
  std::string line;
  line.reserve(320 + body.size());
  // The keys in ascending byte order, as the generic writer puts them.
  line += "{\"body\":";
  append_string(line, body);
  // These literal keys must stay in byte order between the values: a key added to
  // create_log_record must be added here at its sorted place, or the two outputs differ.
  line += ",\"category\":\"gatehouse-api\",\"channel_authorization\":\"\",\"edge_id\":\"\",\"event\":\"\",\"host\":";
  append_string(line, is_valid_utf8(host) ? std::string_view(host) : std::string_view("unknown"));
  line += ",\"initiator_end\":\"\",\"level\":";
  append_string(line, level);
  line += ",\"port\":\"\",\"protocol\":\"\",\"responder_end\":\"\",\"timestamp\":";
  append_string(line, timestamp);
  line += ",\"user\":";
  append_string(line, user);
  line += "}\n";
  return line;
}

std::string ingest_url(std::string_view base) { return std::string(base) + "/api/v1/orvane/ingest"; }

// ingest_url_ is declared before poster_, so it is already set when poster_ is built from it; the
// free function is qualified because the member ingest_url() hides it.
LogStoreShipper::LogStoreShipper(std::string base_url)
    : ingest_url_(gatehouse::ingest_url(base_url)),
      poster_(ingest_url_, {{"Content-Type", "application/x-ndjson"}}, LOG_POST_TIME_LIMIT) {}

http::Task<void> LogStoreShipper::log(std::string level, std::string user, std::string body) {
  // Only a failed post is reported; a reply of any status is accepted unread.
  auto reply = co_await poster_.post(log_record_line(level, user, body));
  if (!reply) console_error("Log ingestion failed: " + reply.error().message);
}

std::string access_line(const RequestLine& request, std::string_view user_id, std::string_view status_text,
                        std::uint64_t response_size) {
  // An empty path becomes "/" and an empty client "unknown"; the query is written as received,
  // empty when none.
  return fmt::format("method: {}, path: {}, query: {}, user_id: {}, client: {}, status_code: {}, response_size: {}",
                     request.method, request.path.empty() ? "/" : request.path, request.query, user_id,
                     request.client.empty() ? "unknown" : request.client, status_text, response_size);
}

http::Task<void> AccessLog::access_logging(const RequestLine& request, std::string_view user_id,
                                           std::string_view status_text, std::uint64_t response_size) {
  // The user id goes into the body text, while the record's user stays empty.
  co_await log("INFO", "", access_line(request, user_id, status_text, response_size));
}

}  // namespace orvane::gatehouse
