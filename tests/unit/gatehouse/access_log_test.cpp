/*
 * Tests Gatehouse access logging from formatting through shipping. `access_line` fills a fixed
 * text template from a request line, a user id, a status text and a size. `create_log_record`
 * wraps a level, user and body in a 13-key JSON object of strings, and `log_record_line`
 * serializes it as one newline-terminated line. `LogStoreShipper` posts such lines to an ingest
 * address built from a base URL. `RecordingLogStore` stands in for the receiving server, and
 * stderr capture shows what the shipper reports on failure.
 */
#include "Gatehouse/access_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Gatehouse/record_json.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "support/process.h"

namespace orvane::gatehouse {
namespace {

// A log store that records what reaches its ingest path (with one or two
// slashes before "api") and answers with a chosen status.
class RecordingLogStore {
 public:
  struct Post {
    std::string path;
    std::string content_type;
    std::string body;
  };

  // Both paths are registered because a base ending in "/" yields a doubled slash. Port 0 lets the
  // server pick a free port, and every post is answered with the chosen status.
  explicit RecordingLogStore(unsigned status) {
    http::Router router;
    for (const char* path : {"/api/v1/orvane/ingest", "//api/v1/orvane/ingest"}) {
      router.add("POST", path, [this, status](const http::Request& request, const http::RouteParams&) {
        // Handlers run on the server thread while the test reads `posts()`, so both sides take
        // this mutex.
        std::lock_guard lock(mutex_);
        posts_.push_back({request.path, request.headers.get("Content-Type").value_or(""), request.body});
        return http::Response::text(status, "{\"error\":\"refused\"}");
      });
    }
    server_ = std::make_unique<http::Server>(std::move(router), http::ServerOptions{.port = 0, .threads = 1});
    EXPECT_TRUE(server_->start().has_value());
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  std::vector<Post> posts() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can iterate without racing the server
    // thread.
    return posts_;
  }

 private:
  std::mutex mutex_;
  std::vector<Post> posts_;
  // Declared last, so it is destroyed before `posts_` and `mutex_`, which its handlers reach
  // through `this`.
  std::unique_ptr<http::Server> server_;
};

TEST(AccessLine, FillsTheTemplate) {
  struct Case {
    const char* name;
    RequestLine request;
    const char* expected;
  };
  // An empty path prints as "/" and an empty peer as "unknown". The query is copied raw, percent
  // escapes included.
  const Case cases[] = {
      {"with a query", {"GET", "/user", "limit=5&sort_by=name%20x", "127.0.0.1:51234"},
       "method: GET, path: /user, query: limit=5&sort_by=name%20x, user_id: sub-1, client: 127.0.0.1:51234, "
       "status_code: 200 OK, response_size: 42"},
      {"no query", {"PATCH", "/user/a%2Fb/unrevoke", "", "[::1]:8000"},
       "method: PATCH, path: /user/a%2Fb/unrevoke, query: , user_id: sub-1, client: [::1]:8000, "
       "status_code: 200 OK, response_size: 42"},
      {"empty path and no peer", {"DELETE", "", "", ""},
       "method: DELETE, path: /, query: , user_id: sub-1, client: unknown, status_code: 200 OK, response_size: 42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(access_line(c.request, "sub-1", STATUS_200, 42), c.expected);
  }
  // The largest 64-bit size is printed in full, and the 500 text comes from `STATUS_500`.
  EXPECT_EQ(access_line({"POST", "/role", "", "unknown"}, "cert:x", STATUS_500, 18446744073709551615ULL),
            "method: POST, path: /role, query: , user_id: cert:x, client: unknown, "
            "status_code: 500 Server Internal Error, response_size: 18446744073709551615");
}

TEST(AccessLine, StatusTexts) {
  EXPECT_EQ(STATUS_200, "200 OK");
  EXPECT_EQ(STATUS_201, "201 Created");
  EXPECT_EQ(STATUS_204, "204 No Content");
  EXPECT_EQ(STATUS_400, "400 Bad Request");
  EXPECT_EQ(STATUS_409, "409 Conflict");
  EXPECT_EQ(STATUS_500, "500 Server Internal Error");
}

TEST(LogRecord, ThirteenStringKeysInSortedOrder) {
  const nlohmann::json record = create_log_record("ERROR", "cert:node", "Error storing user: disk\nfull");
  const std::string text = record.dump();
  const std::vector<std::string> keys = {"body",  "category", "channel_authorization", "edge_id", "event",
                                         "host",  "initiator_end", "level", "port",    "protocol",
                                         "responder_end", "timestamp", "user"};
  // The search starts from the last key found, so the keys must appear in this sorted order in the
  // dumped text.
  std::size_t at = 0;
  for (const std::string& key : keys) {
    const std::size_t found = text.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << text;
    at = found;
  }
  EXPECT_EQ(record.size(), 13u);
  for (const auto& [key, value] : record.items()) EXPECT_TRUE(value.is_string()) << key;
  EXPECT_EQ(record["body"], "Error storing user: disk\nfull");
  EXPECT_EQ(record["category"], "gatehouse-api");
  EXPECT_EQ(record["level"], "ERROR");
  EXPECT_EQ(record["user"], "cert:node");
  for (const char* key : {"channel_authorization", "edge_id", "event", "initiator_end", "port", "protocol",
                          "responder_end"}) {
    // These seven keys are present but always empty strings.
    EXPECT_EQ(record[key], "") << key;
  }
  EXPECT_NE(record["host"], "");
  // The timestamp must be UTC written with +00:00, with either no fraction or 3, 6 or 9 fraction
  // digits.
  EXPECT_TRUE(std::regex_match(record["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << record["timestamp"];
}

// The shipped line is the generic writer's text of the record, for texts
// that need escapes, carry non-ASCII letters or are not UTF-8 at all.
TEST(LogRecord, LineIsTheGenericWritersTextOfTheRecord) {
  const std::string bodies[] = {
      "method: GET, path: /user, query: limit=50, user_id: sub, client: 127.0.0.1:1, status_code: 200 OK",
      "quote \" backslash \\ slash / tab \t line\nfeed \r \b \f \x01 \x1f \x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "broken \xff\xfe text \xc3",
      "",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    // The user also carries non-ASCII text and quotes, so both fields exercise escaping.
    const std::string line = log_record_line("ERROR", "caf\xc3\xa9 \"user\"", body);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    nlohmann::json record = create_log_record("ERROR", "caf\xc3\xa9 \"user\"", body);
    const nlohmann::json shipped = nlohmann::json::parse(line);
    // The two records come from separate calls, so the shipped timestamp is copied over before
    // comparing.
    record["timestamp"] = shipped["timestamp"];  // the two were made a moment apart
    // Even for the body that is not valid UTF-8, the line must equal `dump` of the same record
    // plus one newline.
    EXPECT_EQ(line, dump(record) + "\n");
  }
}

TEST(LogShipping, IngestAddress) {
  // The path is appended verbatim, so a base ending in "/" gives "//api".
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:7280", "http://127.0.0.1:7280/api/v1/orvane/ingest"},
      {"http://127.0.0.1:9999", "http://127.0.0.1:9999/api/v1/orvane/ingest"},
      {"http://127.0.0.1:9999/", "http://127.0.0.1:9999//api/v1/orvane/ingest"},
  };
  for (const auto& [base, expected] : cases) {
    SCOPED_TRACE(base);
    EXPECT_EQ(ingest_url(base), expected);
    // The free function and the shipper's member must agree for every base.
    EXPECT_EQ(LogStoreShipper(base).ingest_url(), expected);
  }
}

TEST(LogShipping, PostsOneNdjsonLineAndIgnoresTheAnswer) {
  for (const bool trailing_slash : {false, true}) {
    SCOPED_TRACE(trailing_slash ? "base ends in /" : "plain base");
    // The store answers every post with 500 to show that an error status is ignored.
    RecordingLogStore store(500);
    LogStoreShipper shipper(store.base() + (trailing_slash ? "/" : ""));

    testing::internal::CaptureStderr();
    // `run_blocking` drives each shipper call to completion before the next one starts.
    http::run_blocking(shipper.access_logging({"GET", "/end", "", "127.0.0.1:40000"}, "sub-9", STATUS_200, 7));
    http::run_blocking(shipper.log("ERROR", "", "first line\nsecond line"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // an error status passes silently

    const auto posts = store.posts();
    ASSERT_EQ(posts.size(), 2u);
    for (const auto& post : posts) {
      EXPECT_EQ(post.path, trailing_slash ? "//api/v1/orvane/ingest" : "/api/v1/orvane/ingest");
      EXPECT_EQ(post.content_type, "application/x-ndjson");
      ASSERT_FALSE(post.body.empty());
      EXPECT_EQ(post.body.back(), '\n');
      // The first newline being the last byte means the body is exactly one line, so the newline
      // inside the error body must have been escaped.
      EXPECT_EQ(post.body.find('\n'), post.body.size() - 1) << "one line: " << post.body;
    }
    const auto access = nlohmann::json::parse(posts[0].body);
    EXPECT_EQ(access["level"], "INFO");
    // For access records the record's user stays empty, while the user id appears only inside the
    // body text.
    EXPECT_EQ(access["user"], "");
    EXPECT_EQ(access["body"],
              "method: GET, path: /end, query: , user_id: sub-9, client: 127.0.0.1:40000, status_code: 200 OK, "
              "response_size: 7");
    const auto error = nlohmann::json::parse(posts[1].body);
    EXPECT_EQ(error["level"], "ERROR");
    EXPECT_EQ(error["body"], "first line\nsecond line");
  }
}

TEST(LogShipping, UnreachableStoreCostsOneErrorLinePerRecord) {
  // The port is reported free, so nothing is expected to answer and each post should fail to
  // connect.
  LogStoreShipper shipper("http://127.0.0.1:" + std::to_string(test::free_port()));
  testing::internal::CaptureStderr();
  http::run_blocking(shipper.log("ERROR", "", "Error reading user: locked"));
  http::run_blocking(shipper.access_logging({"GET", "/user", "", "unknown"}, "sub", STATUS_500, 23));
  const std::string err = testing::internal::GetCapturedStderr();
  // Each failure is one line holding a date, a time, ERROR and a reason.
  const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} ERROR Log ingestion failed: [^\n]+\n)");
  std::size_t lines = 0;
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) ++lines;
  EXPECT_EQ(lines, 2u) << err;
  // Exactly two newlines in total means nothing else was printed besides the two failure lines.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

}  // namespace
}  // namespace orvane::gatehouse
