// Input checks, request reading and the answers' access lines.
#include "Gatehouse/handler_support.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "Gatehouse/list_answer.h"
#include "support/gatehouse_fixture.h"

namespace orvane::gatehouse::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Lengths are measured in bytes, not characters. Two é characters are 4 bytes and pass, while a
// single é is 2 bytes and is too short. Absent and empty values both count as required.
TEST(InputChecks, LengthRulesCountBytes) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> reason;  // nullopt: passes
  };
  const Case cases[] = {
      {std::nullopt, "user_group_id is required"},
      {"", "user_group_id is required"},
      {"abc", "user_group_id is too short"},
      {"abcd", std::nullopt},
      {std::string(64, 'x'), std::nullopt},
      {std::string(65, 'x'), "user_group_id is too long"},
      {"\xC3\xA9\xC3\xA9", std::nullopt},                          // 2 characters, 4 bytes
      {std::string(16, 'x') + "\xE3\x81\x82", std::nullopt},        // 19 bytes
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", std::nullopt},          // 2 characters, 8 bytes
      {"\xC3\xA9", "user_group_id is too short"},                  // 1 character, 2 bytes
  };
  for (const auto& c : cases) {
    auto error = check_length("user_group_id", c.value, 4, 64);
    ASSERT_EQ(error.has_value(), c.reason.has_value()) << c.value.value_or("<absent>");
    if (!error) continue;
    EXPECT_EQ(error->to_json().dump(), R"({"field":"user_group_id","error_reason":")" + *c.reason +
                                           R"(","minimum_length":4,"maximum_length":64})");
  }
  // The if-present check lets an absent value pass, but an empty string is present and reports too
  // short rather than required.
  EXPECT_FALSE(check_length_if_present("end_name", std::nullopt, 4, 64));
  EXPECT_EQ(check_length_if_present("end_name", "", 4, 64)->error_reason, "end_name is too short");
}

// Equal bounds pass, and a missing bound on either side skips the check. The error names
// valid_from and reports null length limits.
TEST(InputChecks, ValidityOrder) {
  const auto t = [](unsigned s) { return DateTime::from_civil(2025, 1, 1, 0, 0, s); };
  EXPECT_FALSE(check_validity_order(t(5), t(5)));
  EXPECT_FALSE(check_validity_order(t(4), t(5)));
  EXPECT_FALSE(check_validity_order(std::nullopt, t(5)));
  EXPECT_FALSE(check_validity_order(t(5), std::nullopt));
  auto later = check_validity_order(t(6), t(5));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->to_json().dump(),
            R"({"field":"valid_from","error_reason":"valid_from is later than valid_to","minimum_length":null,)"
            R"("maximum_length":null})");
  // first_failure returns the earliest error in list order, skipping the empty entry, so the
  // length error wins over the later order error.
  auto first = first_failure({std::nullopt, check_length("a_name", "ab", 4, 64), check_validity_order(t(6), t(5))});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->field, "a_name");
}

// Path and query are returned undecoded. With no peer set, the client reads unknown.
TEST(RequestReading, LineAndSessionParts) {
  http::Request request;
  request.method = "PATCH";
  request.path = "/end/a%20b/unrevoke";
  request.raw_query = "x=%41";
  request.headers.add("cookie", "a=1");
  request.headers.add("Cookie", "orvane_session=t");
  request.headers.add("authorization", "Bearer first");
  request.headers.add("Authorization", "Bearer second");
  RequestLine line = request_line(request);
  EXPECT_EQ(line.method, "PATCH");
  EXPECT_EQ(line.path, "/end/a%20b/unrevoke");
  EXPECT_EQ(line.query, "x=%41");
  EXPECT_EQ(line.client, "unknown");
  SessionRequest session = session_request(request);
  // Header names match without regard to case. Every cookie header is kept in arrival order, while
  // only the first Authorization value is used.
  EXPECT_THAT(session.cookie_headers, ElementsAre("a=1", "orvane_session=t"));
  EXPECT_EQ(session.authorization, "Bearer first");
  EXPECT_TRUE(session_request(http::Request{}).cookie_headers.empty());
  EXPECT_FALSE(session_request(http::Request{}).authorization);
}

TEST(StatusTexts, EveryLoggedStatus) {
  const std::pair<unsigned, std::string_view> cases[] = {
      {200, "200 OK"},       {201, "201 Created"},  {204, "204 No Content"},
      {400, "400 Bad Request"}, {404, "404 Not Found"}, {409, "409 Conflict"},
      {500, "500 Server Internal Error"}, {401, ""}};
  // A status outside the logged set, such as 401, yields an empty text.
  for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text) << status;
}

// The answers of Reply, with their access lines at the log-store stand-in.
class Replies : public ::testing::Test {
 protected:
  void SetUp() override {
    request_.method = "POST";
    request_.path = "/user-group";
    // The peer string is copied into the access line as the client, brackets included.
    request_.peer = "[::1]:5555";
  }
  // Expects exactly one record and returns its body text, or an empty string when there is none.
  std::string only_record_body() {
    auto records = store_.records();
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? "" : records.back().at("body").get<std::string>();
  }
  test::FakeLogStore store_;
  // The shipper is built from store_'s URL, so store_ must be declared before it.
  LogStoreShipper shipper_{store_.url()};
  http::Request request_;
};

TEST_F(Replies, LoggedAnswersReportTheirBodySize) {
  Reply reply(request_, "caller-1", shipper_);
  // The ordered JSON keeps z before a, and é is written as raw UTF-8 bytes, so the logged size
  // counts bytes rather than characters.
  nlohmann::ordered_json record = {{"z", "\xC3\xA9"}, {"a", nullptr}};
  auto created = http::run_blocking(reply.logged(201, record)).value();
  EXPECT_EQ(created.status, 201u);
  EXPECT_EQ(created.body, "{\"z\":\"\xC3\xA9\",\"a\":null}");
  EXPECT_EQ(created.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(only_record_body(), "method: POST, path: /user-group, query: , user_id: caller-1, client: [::1]:5555, "
                                "status_code: 201 Created, response_size: " + std::to_string(created.body.size()));
  store_.clear();
  // Input errors are logged here with 400, unlike the end-name checks, which reach no log record.
  auto bad = http::run_blocking(reply.input_error(*check_length("user_group_id", "abc", 4, 64))).value();
  EXPECT_EQ(bad.status, 400u);
  EXPECT_THAT(only_record_body(), ::testing::EndsWith("status_code: 400 Bad Request, response_size: " +
                                                      std::to_string(bad.body.size())));
  store_.clear();
  auto gone = http::run_blocking(reply.no_content()).value();
  EXPECT_EQ(gone.status, 204u);
  EXPECT_TRUE(gone.body.empty());
  EXPECT_THAT(only_record_body(), ::testing::EndsWith("status_code: 204 No Content, response_size: 0"));
}

// The detail goes only to an ERROR record carrying the caller, followed by the INFO access line.
// The client gets a fixed body whose 42 bytes are the logged size.
TEST_F(Replies, ServerErrorShipsTheDetailOnlyToTheLogStore) {
  Reply reply(request_, "caller-1", shipper_);
  auto answer =
      http::run_blocking(reply.server_error("Error storing User Group in database: disk I/O error", "caller-1")).value();
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, R"({"error_reason":"A Server Error occurred"})");
  auto records = store_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("level"), "ERROR");
  EXPECT_EQ(records[0].at("user"), "caller-1");
  EXPECT_EQ(records[0].at("body"), "Error storing User Group in database: disk I/O error");
  EXPECT_EQ(records[1].at("level"), "INFO");
  EXPECT_THAT(records[1].at("body").get<std::string>(),
              ::testing::EndsWith("status_code: 500 Server Internal Error, response_size: 42"));
}

// Keys sort alphabetically, so total_count precedes user_groups but follows
// channel_authorizations. Every field of a row appears, with unset ones shown as null.
TEST(ListBody, SortedKeysAroundRecordRows) {
  std::vector<UserGroup> rows(1);
  rows[0].uuid = "g1";
  rows[0].revoked = true;
  EXPECT_EQ(list_body("user_groups", 7, rows),
            R"({"total_count":7,"user_groups":[{"created_at":null,"description":null,"revoked":true,)"
            R"("updated_at":null,"user_group_id":null,"user_group_name":null,"uuid":"g1","valid_from":null,)"
            R"("valid_to":null}]})");
  EXPECT_EQ(list_body("channel_authorizations", 0, std::vector<ChannelAuthorization>{}),
            R"({"channel_authorizations":[],"total_count":0})");
}

}  // namespace
}  // namespace orvane::gatehouse::testing
