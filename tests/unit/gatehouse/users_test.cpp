// The user routes over HTTP against a seeded register: list semantics, exact
// bodies, who may call them, and what reaches the log store.
#include "Gatehouse/handlers/users.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "support/gatehouse_fixture.h"
#include "support/process.h"
#include "support/raw_connection.h"

namespace orvane::gatehouse::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Body of every not-found answer; its length also goes into the expected access line.
const std::string NOT_FOUND_BODY = R"({"error_reason":"Not found"})";

// Seeds five users before each test: the login ids differ only in case or punctuation, to expose
// ordering and exact-match rules, and two of the users are revoked.
class UserRoutes : public GatehouseServer {
 protected:
  void SetUp() override {
    GatehouseServer::SetUp();
    // u5 has no validity window, so its valid_from and valid_to are bound as NULL; all rows share
    // one created_at with milliseconds, which the body test expects back in ISO form with a 'T'
    // and the fraction kept.
    struct Seed {
      const char *uuid, *login_id, *name;
      std::optional<std::string> valid_from, valid_to;
      bool revoked;
    };
    const Seed seeds[] = {
        {"u1", "admin", "Zed", "2025-01-01 00:00:00", "2025-12-31 00:00:00", false},
        {"u2", "ADMIN", "Yan", "2025-02-01 00:00:00", "2026-06-30 00:00:00", true},
        {"u3", "admin2", "Xia", "2025-03-01 00:00:00", "2027-01-01 00:00:00", false},
        {"u4", "operator", "Wes", "2024-01-01 00:00:00", "2025-06-30 00:00:00", false},
        {"u5", "adm_x", "Val", std::nullopt, std::nullopt, true},
    };
    for (const auto& s : seeds) {
      // A fatal failure inside SetUp stops seeding at the first failed insert, and gtest then
      // skips the test body.
      ASSERT_TRUE(pool().execute(
          "INSERT INTO user (uuid, login_id, user_name, password_hash, created_at, valid_from, valid_to, revoked) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {db::bind(s.uuid), db::bind(s.login_id), db::bind(s.name), db::bind("secret-hash"),
           db::bind("2025-01-01 10:00:00.123"), db::bind(s.valid_from), db::bind(s.valid_to), db::bind(s.revoked)}));
    }
  }

  // The uuids of a list answer in answer order, and its total.
  static std::pair<std::vector<std::string>, std::int64_t> listed(const http::ClientResponse& reply) {
    auto body = nlohmann::json::parse(reply.body);
    std::vector<std::string> uuids;
    // at() throws on a missing key, so a reply without "users" or "total_count" fails the test
    // with an exception rather than giving an empty list.
    for (const auto& u : body.at("users")) uuids.push_back(u.at("uuid"));
    return {uuids, body.at("total_count").get<std::int64_t>()};
  }
};

TEST_F(UserRoutes, LoginIdOrderingIsByBytes) {
  // "ADMIN" < "adm_x" < "admin" < "admin2" < "operator" in byte order.
  auto [uuids, total] = listed(get("/user?order_by=login_id:asc"));
  EXPECT_THAT(uuids, ElementsAre("u2", "u5", "u1", "u3", "u4"));
}

TEST_F(UserRoutes, ExactBodies) {
  // In the list form each user's keys come in alphabetical order and total_count comes before
  // users, while the single-user form below keeps a fixed non-alphabetical order; both give
  // password and updated_at as null.
  auto list = get("/user?uuid=u1");
  EXPECT_EQ(list.body,
            R"({"total_count":1,"users":[{"created_at":"2025-01-01T10:00:00.123","description":null,)"
            R"("login_id":"admin","password":null,"revoked":false,"updated_at":null,"user_name":"Zed","uuid":"u1",)"
            R"("valid_from":"2025-01-01T00:00:00","valid_to":"2025-12-31T00:00:00"}]})");
  const std::string single =
      R"({"uuid":"u1","login_id":"admin","user_name":"Zed","password":null,"description":null,)"
      R"("created_at":"2025-01-01T10:00:00.123","updated_at":null,"valid_from":"2025-01-01T00:00:00",)"
      R"("valid_to":"2025-12-31T00:00:00","revoked":false})";
  auto one = get("/user/u1");
  EXPECT_EQ(one.status, 200u);
  EXPECT_EQ(one.body, single);
  // /account answers with the record of the token's user, named by token's second argument, in the
  // same body as /user/u1.
  auto account = get("/account", token({"console-access"}, "u1"));
  EXPECT_EQ(account.status, 200u);
  EXPECT_EQ(account.body, single);
  // Neither the column name nor the seeded hash value may appear in any of the three bodies.
  for (const auto* reply : {&list, &one, &account}) {
    EXPECT_EQ(reply->body.find("password_hash"), std::string::npos);
    EXPECT_EQ(reply->body.find("secret-hash"), std::string::npos);
  }
  EXPECT_EQ(get("/user?login_id=nobody").body, R"({"total_count":0,"users":[]})");
}

// Each refusal here, from a missing token through a wrong role to an undecodable query, must leave
// the log store empty.
TEST_F(UserRoutes, RefusalsWriteNothing) {
  struct Case {
    std::string target;
    std::optional<std::vector<std::string>> roles;  // nullopt: no token at all
    unsigned status;
    std::string body;
  };
  // Listing needs user-operation, while reading one user or /account needs console-access; the
  // Console-Access row shows the role check is case-sensitive.
  const Case cases[] = {
      {"/user", std::nullopt, 401, R"({"error_reason":"No session token provided"})"},
      {"/user/u1", std::nullopt, 401, R"({"error_reason":"No session token provided"})"},
      {"/account", std::nullopt, 401, R"({"error_reason":"No session token provided"})"},
      {"/user", std::vector<std::string>{"console-access"}, 403,
       R"({"error_reason":"Insufficient permissions: 'user-operation' role required"})"},
      {"/user/u1", std::vector<std::string>{"user-operation"}, 403,
       R"({"error_reason":"Insufficient permissions: 'console-access' role required"})"},
      {"/user/u1", std::vector<std::string>{"Console-Access", "user-operation"}, 403,
       R"({"error_reason":"Insufficient permissions: 'console-access' role required"})"},
      {"/account", std::vector<std::string>{"user-operation"}, 403,
       R"({"error_reason":"Insufficient permissions: 'console-access' role required"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Rows without roles send an empty token, which gives the no-token refusal.
    auto reply = call("GET", c.target, c.roles ? token(*c.roles) : std::string());
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  auto invalid = call("GET", "/user", "not.a.token");
  EXPECT_EQ(invalid.status, 401u);
  EXPECT_THAT(invalid.body, StartsWith(R"({"error_reason":"Invalid session token: )"));
  // A query that cannot be decoded is the framework's 400, before the session check.
  for (const std::string& bearer : {std::string(), admin_token()}) {
    // "%zz" has no hex digits, and "%FF" decodes to a byte that never occurs in UTF-8; both give
    // the same 400 with and without a valid token.
    for (const char* query : {"?login_id=%zz", "?login_id=%FF"}) {
      SCOPED_TRACE(query);
      auto undecodable = call("GET", std::string("/user") + query, bearer);
      EXPECT_EQ(undecodable.status, 400u);
      EXPECT_THAT(undecodable.body, StartsWith("Query deserialize error: "));
    }
  }
  // Checked once after all cases, so a single record written by any refusal above fails the test.
  EXPECT_THAT(log_store_.raw(), IsEmpty());
}

// The credential headers exactly as they come over the wire: the HTTP layer
// drops trailing blanks of header values, which must not turn "Bearer " (an
// empty token) into "Bearer" (no token at all); and a session cookie whose
// value cannot be percent-decoded is still the token.
TEST_F(UserRoutes, CredentialsAsSentOnTheWire) {
  const std::string good = admin_token();
  struct Case {
    std::string fields;
    std::string body_start;
  };
  // A blank or a tab after "Bearer" leaves an empty token that is refused as invalid, and blanks
  // before the scheme are accepted, while "Bearer" alone is no token; with two Authorization
  // fields the answer is the no-token one. A blank after a good token is kept, so that token is
  // refused.
  const Case cases[] = {
      {"Authorization: Bearer \r\n", R"({"error_reason":"Invalid session token: )"},
      {"Authorization: Bearer \t \r\n", R"({"error_reason":"Invalid session token: )"},
      {"Authorization:   Bearer \r\n", R"({"error_reason":"Invalid session token: )"},
      {"Authorization: Bearer\r\n", R"({"error_reason":"No session token provided"})"},
      {"Authorization: Bearer\r\nAuthorization: Bearer \r\n", R"({"error_reason":"No session token provided"})"},
      {"Cookie: orvane_session=%zz\r\nAuthorization: Bearer " + good + "\r\n",
       R"({"error_reason":"Invalid session token: )"},
      {"Authorization: Bearer " + good + " \r\n", R"({"error_reason":"Invalid session token: )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    // A raw socket sends the header bytes exactly as written, with no client library rewriting
    // them.
    test::RawConnection conn(server_->port());
    conn.send("GET /user HTTP/1.1\r\nHost: x\r\n" + c.fields + "Connection: close\r\n\r\n");
    auto reply = conn.read_response();
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply, StartsWith("HTTP/1.1 401 "));
    // The reply body is whatever follows the first blank line of the raw response.
    EXPECT_THAT(reply->substr(reply->find("\r\n\r\n") + 4), StartsWith(c.body_start));
  }
  // The same token without the trailing blank is accepted.
  test::RawConnection conn(server_->port());
  conn.send("GET /user HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + good + "\r\nConnection: close\r\n\r\n");
  auto reply = conn.read_response();
  ASSERT_TRUE(reply);
  EXPECT_THAT(*reply, StartsWith("HTTP/1.1 200 "));
}

// A request whose body the server cannot frame for sure is answered once and
// its connection closed: a list request with a valid session hidden in such
// a body is never run, whether the proxy in front framed the body or not.
TEST_F(UserRoutes, ARequestHiddenInAnUnframedBodyIsNeverRun) {
  // A complete, authorised list request placed where the POST's body would be; if the server ever
  // read it as a second request, a route would run and write an access line.
  const std::string hidden =
      "GET /user?limit=1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + admin_token() + "\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
  const std::string post = "POST /user HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  // Transfer-Encoding values the server cannot frame: gzip alone, gzip with a Content-Length after
  // or before it, and gzip ahead of chunked.
  const std::string framings[] = {"Transfer-Encoding: gzip\r\n", "Transfer-Encoding: gzip\r\n" + length,
                                  length + "Transfer-Encoding: gzip\r\n", "Transfer-Encoding: gzip, chunked\r\n"};
  for (const std::string& framing : framings) {
    SCOPED_TRACE(framing);
    // Cleared for each framing so every pass checks only its own records.
    log_store_.clear();
    test::RawConnection conn(server_->port());
    conn.send(post + framing + "\r\n" + hidden);
    auto reply = conn.read_response();
    ASSERT_TRUE(reply);
    // Either 400 or 501 is accepted as the single answer for these framings.
    EXPECT_THAT(*reply, ::testing::AnyOf(StartsWith("HTTP/1.1 400 "), StartsWith("HTTP/1.1 501 ")));
    EXPECT_TRUE(conn.closed_by_peer()) << "nothing more is answered";
    EXPECT_THAT(log_store_.raw(), IsEmpty()) << "no route ran";
  }
}

// The list and /account each write one access line with method, path, query, user, status and body
// size; the read by identifier writes none, so exactly two lines are expected, in call order.
TEST_F(UserRoutes, AccessLines) {
  auto list = get("/user?limit=1&order_by=uuid:asc");
  auto account = get("/account", token({"console-access"}, "u3"));
  auto one = get("/user/u1");  // a successful read by identifier writes no access line
  ASSERT_EQ(one.status, 200u);
  EXPECT_THAT(record_bodies(),
              ElementsAre(MatchesRegex(access_line_pattern("GET", "/user", "limit=1&order_by=uuid:asc", CALLER,
                                                           "200 OK", list.body.size())),
                          MatchesRegex(access_line_pattern("GET", "/account", "", "u3", "200 OK",
                                                           account.body.size()))));
  // The record's own user field stays empty even though each line names a caller.
  for (const auto& r : log_store_.records()) EXPECT_EQ(r.at("user"), "");
}

// A missing row gives 404 with the fixed body and only its access line, with no error record
// before it; for /account the line names the token's user, here one that has no row.
TEST_F(UserRoutes, MissingRowIsNotFoundWithoutErrorRecord) {
  struct Case {
    std::string target, token, user;
  };
  // The user expected in the access line is CALLER for /user/nobody and the token's "ghost" for
  // /account.
  const Case cases[] = {{"/user/nobody", admin_token(), CALLER},
                        {"/account", token({"console-access"}, "ghost"), "ghost"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    log_store_.clear();
    auto reply = call("GET", c.target, c.token);
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, NOT_FOUND_BODY);
    const std::string path = c.target;
    EXPECT_THAT(record_bodies(), ElementsAre(MatchesRegex(access_line_pattern("GET", path, "", c.user,
                                                                              "404 Not Found", NOT_FOUND_BODY.size()))));
  }
}

// A non-numeric limit is not refused as a bad request but goes through the server-error handling,
// which writes an error record starting "Error fetching Users: " and a 500 access line.
TEST_F(UserRoutes, UnusableLimitTakesTheServerErrorPath) {
  expect_server_error(get("/user?limit=abc"), "", StartsWith("Error fetching Users: "),
                      access_line_pattern("GET", "/user", "limit=abc", CALLER, "500 Server Internal Error",
                                          SERVER_ERROR_BODY.size()));
}

TEST_F(UserRoutes, DatabaseErrorsOfReadsByIdentifier) {
  // With the table gone, every read fails with SQLite's no-such-table message.
  ASSERT_TRUE(pool().execute("DROP TABLE user"));
  struct Case {
    std::string target, token, record_user, line_user;
  };
  // record_user is the user stored with the error record and line_user the one in the access line;
  // they differ for /user/u1, whose error record carries no user.
  const Case cases[] = {{"/user/u1", admin_token(), "", CALLER},
                        {"/account", token({"console-access"}, "u1"), "u1", "u1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    log_store_.clear();
    expect_server_error(call("GET", c.target, c.token), c.record_user,
                        ::testing::Eq("Error fetching user: no such table: user"),
                        access_line_pattern("GET", c.target, "", c.line_user, "500 Server Internal Error",
                                            SERVER_ERROR_BODY.size()));
  }
  log_store_.clear();
  // The list's first record is the count error, so of the list's queries the count is the one that
  // fails first.
  auto list = get("/user");
  EXPECT_EQ(list.status, 500u);
  ASSERT_FALSE(log_store_.records().empty());
  EXPECT_THAT(log_store_.records()[0].at("body").get<std::string>(), StartsWith("Error fetching Users count: "));
}

// sha256sum's digest of `bytes`: the reference the stored hashes are checked against.
std::string sha256sum(const std::string& bytes) {
  test::TempDir dir;
  test::write_file(dir / "input", bytes);
  // Runs the system tool rather than anything under test, giving an independent reference; its
  // output begins with the 64 hex digits that substr keeps.
  test::Process p({.program = "/usr/bin/sha256sum", .args = {(dir / "input").string()}});
  EXPECT_EQ(p.wait_exit(std::chrono::seconds(10)), 0);
  return p.stdout_text().substr(0, 64);
}

// The stored hash is SHA-256 over the user's uuid followed by the password bytes, in lowercase
// hex, and the hash never appears in a reply.
TEST_F(UserRoutes, PasswordHashRule) {
  // Gives "NULL" when the column holds no string, so an absent hash can be compared as text
  // against the tables below.
  auto stored_hash = [&](const std::string& uuid) {
    auto row = pool().query_optional("SELECT password_hash FROM user WHERE uuid = ?", {db::bind(uuid)});
    EXPECT_TRUE(row && *row);
    const auto& v = (**row).values()[0];
    return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : std::string("NULL");
  };
  // Multi-byte UTF-8 sequences and a blank, so the hash must be taken over the raw bytes as sent.
  const std::string password = "p\xC3\xA4ssw\xC3\xB6rd \xF0\x9F\x94\x91";
  // Creation: over the new identifier; the same password gives each user its own hash.
  std::vector<std::string> created;
  for (const char* login : {"carol", "carol2"}) {
    auto reply = send_json("POST", "/user", {{"user_name", "Carol"}, {"login_id", login}, {"password", password}});
    ASSERT_EQ(reply.status, 201u) << reply.body;
    EXPECT_EQ(reply.body.find("password_hash"), std::string::npos);
    EXPECT_NE(reply.body.find(R"("password":null)"), std::string::npos);
    const std::string uuid = nlohmann::json::parse(reply.body).at("uuid");
    EXPECT_EQ(stored_hash(uuid), sha256sum(uuid + password));
    created.push_back(stored_hash(uuid));
  }
  // Same password, two uuids, two different hashes, because the uuid is part of the hashed input.
  EXPECT_NE(created[0], created[1]);
  EXPECT_THAT(created[0], MatchesRegex("[0-9a-f]{64}"));

  struct Case {
    std::string method, target;
    nlohmann::json extra;  // beside user_name and login_id
    std::string expected;  // the stored hash ("NULL" for none)
  };
  const Case cases[] = {
      // A change hashes over the path identifier, not the body's uuid.
      {"PUT", "/user/u1", {{"uuid", "other"}, {"password", "new pw"}}, sha256sum("u1new pw")},
      // No usable password leaves the stored hash alone...
      {"PUT", "/user/u1", {{"password", ""}}, sha256sum("u1new pw")},
      {"PUT", "/user/u1", {{"password", nullptr}}, sha256sum("u1new pw")},
      // ...unless the body carries a hash, which is stored as sent.
      {"PUT", "/user/u1", {{"password", ""}, {"password_hash", "given"}}, "given"},
      {"PUT", "/user/u1", {{"password", "x"}, {"password_hash", "ignored"}}, sha256sum("u1x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    // Each PUT resends u1's login_id with a new user_name, and update() lays the case's extra
    // fields over that body.
    nlohmann::json body = {{"user_name", "Zed2"}, {"login_id", "admin"}};
    body.update(c.extra);
    auto reply = send_json(c.method, c.target, body);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body.find("password_hash"), std::string::npos);
    // Cases run in order and build on one another: the first stores the hash of "new pw", and the
    // next two must leave that hash unchanged.
    EXPECT_EQ(stored_hash("u1"), c.expected);
  }
  // A creation without a password stores the body's hash, or nothing.
  for (const auto& [extra, expected] : {std::pair{nlohmann::json{{"password_hash", "as-sent"}}, "as-sent"},
                                        std::pair{nlohmann::json{{"password", ""}}, "NULL"}}) {
    // Each creation sends only user_name and login_id plus the pair's extra field, so the stored
    // hash is decided by that field alone.
    nlohmann::json body = {{"user_name", "Dave"}, {"login_id", "dave"}};
    body.update(extra);
    auto reply = send_json("POST", "/user", body);
    ASSERT_EQ(reply.status, 201u);
    EXPECT_EQ(stored_hash(nlohmann::json::parse(reply.body).at("uuid")), expected);
  }
}

// Another process holds the register's lock: writes wait their turn on the
// database layer's threads while the server keeps answering.
class LockedRegister : public UserRoutes {
 protected:
  // Opens the register file on a second SQLite connection and starts an exclusive transaction, so
  // the server's writes cannot get the lock until unlock commits it.
  void lock() {
    ASSERT_EQ(sqlite3_open_v2((dir_ / "register.db").c_str(), &other_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // Returns early when no lock is held, so TearDown can call it after a test has already unlocked.
  void unlock() {
    if (!other_) return;
    sqlite3_exec(other_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other_);
    other_ = nullptr;
  }
  // Unlocks first, so a test that failed while holding the lock does not leave the second
  // connection open into the base tear-down.
  void TearDown() override {
    unlock();
    UserRoutes::TearDown();
  }
  // Counts rows whose login_id starts with prefix through LIKE; gives -1 when the query fails.
  std::int64_t users_named(const std::string& prefix) {
    const std::vector<db::Value> like = {db::bind(prefix + "%")};
    auto rows = pool().query("SELECT count(*) AS n FROM user WHERE login_id LIKE ?", like);
    EXPECT_TRUE(rows) << rows.error().message;
    // count(*) comes back as one row with one integer value.
    return rows ? std::get<std::int64_t>((*rows)[0].values()[0]) : -1;
  }
  sqlite3* other_ = nullptr;
};

TEST_F(LockedRegister, QueuedWritesSucceedOnceTheLockEndsAndTheServerAnswersMeanwhile) {
  // More waiting writes than the server has workers (2).
  constexpr int WRITES = 8;
  lock();
  std::atomic<int> finished{0};
  std::vector<unsigned> statuses(WRITES);
  std::vector<std::thread> writers;
  for (int i = 0; i < WRITES; ++i) {
    // Each writer uses its own slot in statuses and its own login id, so the threads never write
    // the same element or clash on login_id.
    writers.emplace_back([&, i] {
      const nlohmann::json body = {{"user_name", "Queued"}, {"login_id", "queued" + std::to_string(i)}};
      statuses[i] = send_json("POST", "/user", body).status;
      ++finished;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pool().queued_writes() < WRITES && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(pool().queued_writes(), static_cast<std::size_t>(WRITES));
  // The health check must still answer while all eight writes wait.
  auto health = get("/health_check", "");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(finished.load(), 0);  // still waiting on the lock
  unlock();
  for (auto& t : writers) t.join();
  // After unlock every queued write finishes with 201, and all eight rows exist.
  for (unsigned status : statuses) EXPECT_EQ(status, 201u);
  EXPECT_EQ(users_named("queued"), WRITES);
}

// Keeping the lock past the server's busy limit makes the write fail with USER_STORE_ERROR
// followed by SQLite's "database is locked", a 500, and no row.
TEST_F(LockedRegister, WriteLockedOutPastTheBusyLimitTakesTheRoutesFailurePath) {
  lock();  // held until the answer has come
  log_store_.clear();
  http::ClientRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/user";
  request.headers = {{"Authorization", "Bearer " + admin_token()}, {"Content-Type", "application/json"}};
  request.body = R"({"user_name":"Late","login_id":"late-user"})";
  // The answer comes at the server's busy limit (5 s), past the client's usual wait.
  request.timeout = std::chrono::seconds(60);
  // The request is built by hand rather than through the fixture's helpers so that its timeout can
  // be raised.
  auto sent = http::send(request);
  ASSERT_TRUE(sent) << sent.error().message;
  const http::ClientResponse& reply = *sent;
  expect_server_error(reply, "", ::testing::Eq(std::string(USER_STORE_ERROR) + "database is locked"),
                      access_line_pattern("POST", "/user", "", CALLER, "500 Server Internal Error",
                                          SERVER_ERROR_BODY.size()));
  unlock();
  // Once the lock is gone, the count shows the refused write left no row behind.
  EXPECT_EQ(users_named("late-user"), 0);
}

}  // namespace
}  // namespace orvane::gatehouse::testing
