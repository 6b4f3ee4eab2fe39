/*
 * Tests the first-administrator setup against a real register database built for each test.
 * handlers::init_admin creates a user plus one group membership, while handlers::get_status and
 * db_init::check_needs_setup report whether setup is still open. The InitialSetup fixture builds
 * the database in the FakeSystemctl directory and opens a pool on it. It also offers small query
 * helpers that the tests use to inspect rows after each handler call. The tests cover validation
 * order, accepted content types, stored row formats, reopening after revocation, concurrent
 * requests, a failed membership insert, a missing user table, and waiting on a locked database
 * without blocking the event loop.
 */
#include "utility/db_init.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

#include <boost/asio.hpp>

#include "handler_fixtures.h"
#include "support/await.h"
#include "support/register_db.h"
#include "utility/handlers.h"

using namespace orvane;
using namespace orvane::utility;
using test::json_request;

namespace {

// A register database made as the installation makes it, its pool, and the
// systemctl stand-in for the status route.
class InitialSetup : public test::FakeSystemctl {
 protected:
  void SetUp() override {
    // The base SetUp runs first, before anything is created in dir_. A failed open asserts here,
    // so pool_ is never used unset.
    FakeSystemctl::SetUp();
    test::create_register_database(dir_ / "register.db");
    auto opened = db::Pool::open("sqlite:" + (dir_ / "register.db").string(), 10);
    ASSERT_TRUE(opened) << opened.error().message;
    pool_ = *opened;
  }

  // Records a non-fatal failure when the query fails and returns no rows, so the test keeps going.
  // count turns that empty result into -1.
  std::vector<db::Row> rows(const std::string& sql) {
    auto got = pool_->query(sql);
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : std::vector<db::Row>{};
  }
  // A missing column or a non-string value such as NULL or an integer yields the marker "<not
  // text>". A comparison then fails visibly instead of std::get throwing.
  static std::string text(const db::Row& row, const char* column) {
    const db::Value* value = row.get(column);
    return value && std::holds_alternative<std::string>(*value) ? std::get<std::string>(*value) : "<not text>";
  }
  // The table name is concatenated into the SQL unquoted, so only fixed names are passed in. A
  // failed query gives -1. std::get throws if count(*) does not come back as a 64-bit integer.
  std::int64_t count(const std::string& table) {
    auto found = rows("SELECT count(*) AS n FROM " + table);
    return found.empty() ? -1 : std::get<std::int64_t>(*found[0].get("n"));
  }

  // Runs the coroutine check to completion on the calling thread through test::await.
  Result<bool> needs_setup() { return test::await(db_init::check_needs_setup(*pool_)); }

  std::shared_ptr<db::Pool> pool_;
};

TEST_F(InitialSetup, RequestsAreCheckedInOrderOnUtf8Bytes) {
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;  // the whole body
  };
  const std::string created = R"({"success":true,"message":"Admin user created successfully"})";
  const std::string short_login = R"({"success":false,"error":"Login ID must be at least 4 characters"})";
  const std::string short_password = R"({"success":false,"error":"Password must be at least 8 characters"})";
  const Case cases[] = {
      {R"({"login_id":"abcd","password":"12345678"})", 200, created},
      {R"({"login_id":"abc","password":"12345678"})", 400, short_login},
      {R"({"login_id":"ab","password":"1234567"})", 400, short_login},
      {R"({"login_id":"abcd","password":"1234567"})", 400, short_password},
      {R"({"login_id":"éé","password":"12345678"})", 200, created},  // two 2-byte letters
      {R"({"login_id":"\u00e9\u00e9","password":"12345678"})", 200, created},
      {R"({"login_id":"é","password":"12345678"})", 400, short_login},  // 2 bytes
      {R"({"login_id":"abcd","password":"éééé"})", 200, created},        // 8 bytes
      {R"({"login_id":"abcd","password":"ééé"})", 400, short_password},  // 6 bytes
      {R"(["abcd","12345678"])", 200, created},
      {R"({"login_id":"abcd","password":"12345678","password_confirm":"x"})", 200, created},
      {R"({"password":"12345678","login_id":" abc"})", 200, created},  // not trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Emptying both tables before every case keeps the "users already exist" refusal from firing.
    // Without this, only the first 200 case could pass.
    ASSERT_TRUE(pool_->execute("DELETE FROM user"));
    ASSERT_TRUE(pool_->execute("DELETE FROM user_to_user_group"));
    auto response = test::await(handlers::init_admin(*pool_, json_request(c.body)));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.answer);
    EXPECT_EQ(count("user"), c.status == 200 ? 1 : 0);
  }
}

// Bodies that don't parse into the expected shape get a plain-text 400, unlike the JSON errors of
// the length checks. These include duplicate keys, a missing password, a non-string or null login,
// a one-element array, a bare string and non-JSON. A non-JSON content type is refused too, and no
// case writes a user.
TEST_F(InitialSetup, UnreadableBodiesAreRefusedBeforeAnyCheck) {
  const std::string bodies[] = {
      R"({"login_id":"abcd","login_id":"abcd","password":"12345678"})",
      R"({"login_id":"abcd"})",
      R"({"login_id":5,"password":"12345678"})",
      R"({"login_id":null,"password":"12345678"})",
      R"(["abcd"])",
      R"("abcd")",
      "not json",
  };
  for (const auto& body : bodies) {
    auto response = test::await(handlers::init_admin(*pool_, json_request(body)));
    EXPECT_EQ(response.status, 400u) << body;
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8") << body;
  }
  auto wrong_type = test::await(handlers::init_admin(*pool_, json_request(R"({"login_id":"abcd","password":"12345678"})",
                                                              "text/plain")));
  EXPECT_EQ(wrong_type.status, 400u);
  EXPECT_EQ(count("user"), 0);
}

TEST_F(InitialSetup, AnyContentTypeWithAJsonSubtypeIsRead) {
  const std::string body = R"({"login_id":"abcd","password":"12345678"})";
  // Accepted when the subtype is json, or ends in +json after a non-empty prefix, under a
  // non-empty type. Matching ignores case and parameters. "jsonx", a bare "json", an empty type
  // and an empty +json prefix are refused with "Content type error".
  const std::vector<std::pair<std::string, unsigned>> cases = {
      {"application/json", 200u},  {"text/json", 200u},          {"x/json", 200u},
      {"text/json; charset=utf-8", 200u}, {"application/vnd.orvane+json", 200u}, {"TEXT/JSON", 200u},
      {"text/plain", 400u},        {"application/jsonx", 400u},  {"json", 400u},
      {"/json", 400u},             {"application/+json", 400u},
  };
  for (const auto& [type, status] : cases) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(pool_->execute("DELETE FROM user_to_user_group"));
    ASSERT_TRUE(pool_->execute("DELETE FROM user"));
    auto response = test::await(handlers::init_admin(*pool_, json_request(body, type)));
    EXPECT_EQ(response.status, status);
    if (status == 400u) {
      EXPECT_EQ(response.body, "Content type error");
    }
  }
}

// The user uuid is a lowercase version-4 UUID followed by a per-table suffix. The hash is the
// SHA-256 hex of the uuid followed by the password, so equal passwords hash differently for
// different users. created_at has the form "YYYY-MM-DD HH:MM:SS" and must equal valid_from and the
// membership's created_at, so one timestamp serves the whole setup.
TEST_F(InitialSetup, RowsAreWrittenAsTheAuthorizationServerStoresThem) {
  auto response = test::await(handlers::init_admin(*pool_, json_request(R"({"login_id":"admin","password":"pa55word"})")));
  ASSERT_EQ(response.status, 200u) << response.body;

  auto users = rows("SELECT * FROM user");
  ASSERT_EQ(users.size(), 1u);
  const db::Row& user = users[0];
  const std::string id = text(user, "uuid");
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.user\\.orvane\\.local")))
      << id;
  EXPECT_EQ(text(user, "login_id"), "admin");
  EXPECT_EQ(text(user, "user_name"), "admin");
  EXPECT_EQ(text(user, "password_hash"), crypto::sha256_hex(id + "pa55word"));
  EXPECT_EQ(text(user, "description"), "Initial administrator");
  const std::string created_at = text(user, "created_at");
  EXPECT_TRUE(std::regex_match(created_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << created_at;
  EXPECT_EQ(text(user, "valid_from"), created_at);
  EXPECT_EQ(*user.get("valid_to"), db::Value{db::Null{}});
  EXPECT_EQ(*user.get("updated_at"), db::Value{db::Null{}});
  EXPECT_EQ(*user.get("revoked"), db::Value{std::int64_t{0}});

  auto memberships = rows("SELECT * FROM user_to_user_group");
  ASSERT_EQ(memberships.size(), 1u);
  const db::Row& membership = memberships[0];
  EXPECT_TRUE(std::regex_match(text(membership, "uuid"),
                               std::regex("[0-9a-f-]{36}\\.user-to-user-group\\.orvane\\.local")));
  // Only the 36-character UUID parts are compared: the membership gets a fresh UUID instead of
  // reusing the user's.
  EXPECT_NE(text(membership, "uuid").substr(0, 36), id.substr(0, 36));
  EXPECT_EQ(text(membership, "user_uuid"), id);
  EXPECT_EQ(text(membership, "user_group_uuid"), "console-admin.user-group.orvane.local");
  EXPECT_EQ(text(membership, "created_at"), created_at);
  EXPECT_EQ(*membership.get("revoked"), db::Value{std::int64_t{0}});
}

// Setup stays open until a non-revoked user exists. A second request is then refused with a JSON
// 400 and adds no row. Revoking every user reopens setup, and the next request adds a second user
// beside the revoked one instead of replacing it.
TEST_F(InitialSetup, ActiveUsersEndSetupAndOnlyRevokedOnesReopenIt) {
  auto status = [&] { return test::body_of(test::await(handlers::get_status(*pool_))); };
  EXPECT_EQ(test::await(handlers::get_status(*pool_)).body,
            R"({"needs_setup":true,"daemon_status":"stopped","daemon_detail":"Service is stopped"})");

  ASSERT_EQ(test::await(handlers::init_admin(*pool_, json_request(R"(["first","12345678"])"))).status, 200u);
  EXPECT_EQ(status()["needs_setup"], false);
  auto again = test::await(handlers::init_admin(*pool_, json_request(R"(["second","12345678"])")));
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.body, R"({"success":false,"error":"Users already exist. Initial setup is not needed."})");
  EXPECT_EQ(count("user"), 1);

  ASSERT_TRUE(pool_->execute("UPDATE user SET revoked = TRUE"));
  EXPECT_EQ(status()["needs_setup"], true);
  EXPECT_EQ(test::await(handlers::init_admin(*pool_, json_request(R"(["second","12345678"])"))).status, 200u);
  EXPECT_EQ(count("user"), 2);
  EXPECT_EQ(count("user_to_user_group"), 2);
}

// Ten threads race init_admin on the shared pool. Exactly one may create the admin, and the nine
// others must get the "already exist" refusal rather than a database error. This holds only if the
// existence check and the inserts of different requests cannot interleave.
TEST_F(InitialSetup, ConcurrentRequestsCreateOneAdministrator) {
  constexpr int REQUESTS = 10;
  std::atomic<int> created{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < REQUESTS; ++i) {
    // i is captured by value because the loop variable changes. Each login differs, so a
    // duplicate-login constraint cannot be what stops the other requests.
    threads.emplace_back([&, i] {
      auto body = R"({"login_id":"admin)" + std::to_string(i) + R"(","password":"12345678"})";
      auto response = test::await(handlers::init_admin(*pool_, json_request(body)));
      if (response.status == 200) ++created;
      if (response.body == R"({"success":false,"error":"Users already exist. Initial setup is not needed."})")
        ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), REQUESTS - 1);
  EXPECT_EQ(count("user"), 1);
  EXPECT_EQ(count("user_to_user_group"), 1);
}

TEST_F(InitialSetup, FailedMembershipLeavesNoUserBehind) {
  // Without this table, the membership insert fails after the user insert. The error text carries
  // the database message, and the user row must be gone as well, so setup stays open.
  ASSERT_TRUE(pool_->execute_script("DROP TABLE user_to_user_group"));
  auto response = test::await(handlers::init_admin(*pool_, json_request(R"(["admin","12345678"])")));
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(test::body_of(response)["error"],
            "Failed to map user to Console Admin group: no such table: user_to_user_group");
  EXPECT_EQ(count("user"), 0);
  EXPECT_EQ(test::body_of(test::await(handlers::get_status(*pool_)))["needs_setup"], true);
}

TEST_F(InitialSetup, MissingUserTableMeansNoSetupInTheStatusAndFailsTheSetup) {
  // With the user table gone, the status answer treats the failed check as "no setup needed" and
  // still returns 200. init_admin instead reports the query failure as a 400 whose error starts
  // "Database query error: ".
  ASSERT_TRUE(pool_->execute_script("DROP TABLE user"));
  testing::internal::CaptureStderr();
  auto status = test::await(handlers::get_status(*pool_));
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(test::body_of(status)["needs_setup"], false);
  EXPECT_EQ(logged, "");  // the failed check is neither answered nor logged

  auto response = test::await(handlers::init_admin(*pool_, json_request(R"(["admin","12345678"])")));
  EXPECT_EQ(response.status, 400u);
  EXPECT_THAT(test::body_of(response)["error"].get<std::string>(), testing::StartsWith("Database query error: "));
}

TEST_F(InitialSetup, ALockedRegisterHoldsNoWorker) {
  // Another connection holds the register's exclusive lock until other work
  // of the same event loop ends it: the handlers wait without holding the loop.
  auto other = db::Pool::open("sqlite:" + (dir_ / "register.db").string(), 1);
  ASSERT_TRUE(other) << other.error().message;
  auto holder = (*other)->acquire();
  ASSERT_TRUE(holder) << holder.error().message;
  ASSERT_TRUE(holder->execute("BEGIN EXCLUSIVE"));

  namespace asio = boost::asio;
  asio::io_context ioc;
  const http::Request request = json_request(R"(["admin","12345678"])");
  std::optional<http::Response> created, status;
  asio::co_spawn(ioc, [&]() -> http::Task<void> { created = co_await handlers::init_admin(*pool_, request); },
                 asio::detached);
  asio::co_spawn(ioc, [&]() -> http::Task<void> { status = co_await handlers::get_status(*pool_); }, asio::detached);
  bool answered_before_release = true;
  // Posted after both spawns, so it runs after each coroutine has started. If a handler blocked
  // the thread on the lock, this callback could never run to release it. Recording whether either
  // answer exists already shows that both were still waiting. The COMMIT then lets them finish,
  // and ioc.run() returns.
  asio::post(ioc, [&] {
    answered_before_release = created.has_value() || status.has_value();
    EXPECT_TRUE(holder->execute("COMMIT"));
  });
  ioc.run();

  EXPECT_FALSE(answered_before_release);
  ASSERT_TRUE(created && status);
  EXPECT_EQ(created->status, 200u) << created->body;
  EXPECT_EQ(status->status, 200u);
  EXPECT_EQ(count("user"), 1);
}

TEST_F(InitialSetup, CheckNeedsSetupCountsOnlyActiveUsers) {
  // Only non-revoked users count: a revoked row alone keeps setup open, and one active row closes
  // it. Rows with just uuid and revoked are enough for the check.
  EXPECT_EQ(needs_setup(), true);
  ASSERT_TRUE(pool_->execute("INSERT INTO user (uuid, revoked) VALUES ('a', TRUE)"));
  EXPECT_EQ(needs_setup(), true);
  ASSERT_TRUE(pool_->execute("INSERT INTO user (uuid, revoked) VALUES ('b', FALSE)"));
  EXPECT_EQ(needs_setup(), false);
}

}  // namespace
