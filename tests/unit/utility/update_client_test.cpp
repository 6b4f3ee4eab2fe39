// The update check against the HTTPS stand-in: the client's settings, the
// manifest fetch's limits and failure texts, and the check's report.
#include "utility/update_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "support/process.h"
#include "update_fixture.h"

namespace orvane::utility::updater {
namespace {

using UpdateCheck = UpdateFixture;

// This is the manifest's full URL. Error texts quote it before " is larger than expected" and "
// returned ".
const std::string MANIFEST_URL = "https://updates.orvane.test/update/center/manifest.json";

TEST_F(UpdateCheck, ReportsTheOfferedRelease) {
  publish("1.3.0", package_bytes(), {}, {}, true, "https://updates.orvane.test/notes/1.3.0");
  auto status = Updater(options()).check();
  // The report includes every field, null ones included, and nests the install status.
  // package_size 200000 is the default package_bytes() size.
  EXPECT_EQ(status.to_json().dump(),
            R"({"current_version":"1.2.1","latest_version":"1.3.0","update_available":true,"security":true,)"
            R"("notes_url":"https://updates.orvane.test/notes/1.3.0","package_size":200000,"error":null,)"
            R"("install":{"state":"idle","version":null,"error":null,"reboot_required":false}})");
  ASSERT_EQ(server_->requests().size(), 1u);
  // Each logged request is its path followed, after a space, by a client identifier that ends in
  // the current version 1.2.1.
  EXPECT_EQ(server_->requests()[0], "/update/center/manifest.json center-utility/1.2.1");
}

TEST_F(UpdateCheck, ManifestsGiveTheirReports) {
  struct Case {
    std::string manifest;
    std::string latest;  // "null" or the version in quotes
    bool offered;
    std::string error;  // "null" or the text in quotes
  };
  const std::string pkg = R"({"linux-x64":{"url":"https://updates.orvane.test/p.msi","sha256":")" +
                          std::string(64, 'a') + R"(","size":5}})";
  // With no product entry, no latest version is reported. The current version is reported but not
  // offered. A newer version without a package for this platform is listed but not offered, and
  // only a newer version with a package is offered. Format 2, a product given as an array, and a
  // plain-http installer URL each give an error and a null latest version.
  const std::vector<Case> cases = {
      {R"({"format":1,"products":{}})", "null", false, "null"},
      {R"({"format":1,"products":{"center":{"version":"1.2.1","packages":)" + pkg + "}}}", "\"1.2.1\"", false,
       "null"},
      {R"({"format":1,"products":{"center":{"version":"1.3.0","packages":{}}}})", "\"1.3.0\"", false, "null"},
      {R"({"format":1,"products":{"center":{"version":"1.3.0","packages":)" + pkg + "}}}", "\"1.3.0\"", true,
       "null"},
      {R"({"format":2,"products":{"center":{"version":"1.3.0","packages":)" + pkg + "}}}", "null", false,
       "\"unsupported manifest format 2\""},
      {R"({"format":1,"products":{"center":[]}})", "null", false,
       "\"the manifest cannot be parsed: invalid type: sequence, expected struct ProductRelease at line 1 column 35\""},
      {R"({"format":1,"products":{"center":{"version":"1.3.0","packages":{"linux-x64":{"url":"http://x/",)"
       R"("sha256":"a","size":5}}}}})",
       "null", false, "\"the installer URL is not HTTPS\""},
  };
  for (const auto& c : cases) {
    server_->put(MANIFEST_PATH, c.manifest);
    auto report = Updater(options()).check().to_json();
    EXPECT_EQ(report["latest_version"].dump(), c.latest) << c.manifest;
    EXPECT_EQ(report["update_available"], c.offered) << c.manifest;
    EXPECT_EQ(report["error"].dump(), c.error) << c.manifest;
    // Whenever nothing is offered, the package size and notes are null and security is false, even
    // if the manifest names a release.
    if (!c.offered) {
      EXPECT_TRUE(report["package_size"].is_null());
      EXPECT_TRUE(report["notes_url"].is_null());
      EXPECT_EQ(report["security"], false);
    }
  }
}

TEST_F(UpdateCheck, TakesAManifestOfExactlyTheLimit) {
  std::string body = R"({"format":1,"products":{}})";
  // Padding with spaces keeps the JSON valid while making the body exactly MANIFEST_SIZE_LIMIT
  // bytes long. That size is accepted, and one byte more is refused.
  body.append(MANIFEST_SIZE_LIMIT - body.size(), ' ');
  server_->put(MANIFEST_PATH, body);
  EXPECT_EQ(Updater(options()).check().error, std::nullopt);

  server_->put(MANIFEST_PATH, body + " ");
  EXPECT_EQ(Updater(options()).check().error, MANIFEST_URL + " is larger than expected");
}

TEST_F(UpdateCheck, ReportsAnswersOutside200To299WithoutFollowingThem) {
  server_->put(MANIFEST_PATH, R"({"format":1,"products":{}})");
  // Redirects are reported as errors just like 404 and 500. The expected text pairs each code with
  // its reason phrase, except 418, which appears as the bare code.
  for (const auto& [code, text] : std::vector<std::pair<std::string, std::string>>{
           {"302", "302 Found"}, {"301", "301 Moved Permanently"}, {"404", "404 Not Found"},
           {"500", "500 Internal Server Error"}, {"418", "418"}}) {
    server_->put_rule(MANIFEST_PATH, "status", code);
    auto status = Updater(options()).check();
    EXPECT_EQ(status.error, MANIFEST_URL + " returned " + text);
  }
  // Only the manifest was asked for: the redirect's Location was never fetched.
  for (const auto& line : server_->requests()) EXPECT_TRUE(line.starts_with(MANIFEST_PATH)) << line;
}

TEST_F(UpdateCheck, FailsToContactAClosedPort) {
  ::setenv("ORVANE_UPDATE_CONNECT_TO", ("updates.orvane.test:443:127.0.0.1:" + std::to_string(test::free_port())).c_str(),
           1);
  auto status = Updater(options()).check();
  ASSERT_TRUE(status.error);
  EXPECT_TRUE(status.error->starts_with("failed to contact updates.orvane.test: ")) << *status.error;
  // When contact fails, no latest version is reported.
  EXPECT_FALSE(status.latest_version);
}

TEST_F(UpdateCheck, VerifiesTheServerCertificate) {
  server_->put(MANIFEST_PATH, R"({"format":1,"products":{}})");
  ::unsetenv("ORVANE_UPDATE_CAINFO");
  auto status = Updater(options()).check();
  ASSERT_TRUE(status.error);
  EXPECT_TRUE(status.error->starts_with("failed to contact updates.orvane.test: ")) << *status.error;
  EXPECT_NE(status.error->find("certificate"), std::string::npos) << *status.error;
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateCheck, GivesUpATransferPastItsLimits) {
  std::string body = R"({"format":1,"products":{}})";
  // The body is padded to 300 bytes, so sending one byte every 200 ms would take about 60 s.
  body.append(300 - body.size(), ' ');
  server_->put(MANIFEST_PATH, body);
  using namespace std::chrono_literals;
  struct Case {
    std::string rule, content;  // how the stand-in answers
    std::function<void(UpdaterOptions&)> limit;
    std::string error;
  };
  // Each case shortens only the limit it is meant to hit. The fixture's other limits are 10 s or
  // more, so the expected text identifies which limit ended the transfer.
  const std::vector<Case> cases = {
      {"silent", "", [](UpdaterOptions& o) { o.manifest_time_limit = 300ms; }, "timed out contacting updates.orvane.test"},
      {"stall", "", [](UpdaterOptions& o) { o.stall_limit = 300ms; }, "download failed: the transfer stalled"},
      // A byte every 200 ms: never a stall, and the body would take a minute.
      // The overall limit also covers the connection and the handshake, which
      // take more than a second under the sanitizers on a busy machine.
      {"slow", "200", [](UpdaterOptions& o) { o.manifest_total_limit = 5s; },
       "download failed: not complete within 5 s"},
  };
  for (const auto& c : cases) {
    server_->put_rule(MANIFEST_PATH, c.rule, c.content);
    auto opts = options();
    c.limit(opts);
    EXPECT_EQ(Updater(opts).check().error, c.error) << c.rule;
    // A rule is stored under the path plus a dot and the rule name. Removing it restores the plain
    // manifest answer for the next case.
    server_->remove(std::string(MANIFEST_PATH) + "." + c.rule);
  }
}

TEST_F(UpdateCheck, AnAbandonedCheckGivesUpItsTransfer) {
  // Without an answer the check would wait for the head until its limit.
  server_->put(MANIFEST_PATH, R"({"format":1,"products":{}})");
  server_->put_rule(MANIFEST_PATH, "silent");
  auto opts = options();
  // Both limits are ten minutes, so only the abandon callback can end this check in reasonable
  // time.
  opts.manifest_time_limit = std::chrono::minutes(10);
  opts.manifest_total_limit = std::chrono::minutes(10);
  std::atomic<int> asked{0};
  // The callback is polled during the transfer. It answers false on the first poll and true on the
  // second, so the check gives up on the second poll, as asked == 2 confirms.
  auto status = Updater(opts).check([&] { return ++asked > 1; });
  EXPECT_EQ(status.error, "download failed: abandoned");
  EXPECT_EQ(asked.load(), 2);
}

TEST_F(UpdateCheck, CopiesTheInstallStatusOfItsStart) {
  server_->put(MANIFEST_PATH, R"({"format":1,"products":{}})");
  Updater updater(options());
  // The install status set before the check appears unchanged in the check's report.
  updater.set_install_status({"failed", "1.3.0", "the installer exited with code 1603", false});
  EXPECT_EQ(updater.check().install.to_json().dump(),
            R"({"state":"failed","version":"1.3.0","error":"the installer exited with code 1603","reboot_required":false})");
}

TEST_F(UpdateCheck, RoutesAnswer200WithTheirRecords) {
  publish("1.3.0", package_bytes());
  Updater updater(options());
  auto check = update_check_route(updater);
  EXPECT_EQ(check.status, 200u);
  EXPECT_EQ(check.headers.get("Content-Type"), "application/json");
  auto body = nlohmann::json::parse(check.body);
  EXPECT_EQ(body["latest_version"], "1.3.0");
  EXPECT_EQ(body["update_available"], true);

  ::unsetenv("ORVANE_UPDATE_CAINFO");
  // Even a failed check answers 200; the failure travels as a string in the body's error field.
  auto failed = update_check_route(updater);
  EXPECT_EQ(failed.status, 200u);
  EXPECT_TRUE(nlohmann::json::parse(failed.body)["error"].is_string());

  auto status = update_status_route(updater);
  EXPECT_EQ(status.status, 200u);
  // An updater that never installed reports the idle state with null version and error.
  EXPECT_EQ(status.body, R"({"state":"idle","version":null,"error":null,"reboot_required":false})");
}

TEST(UpdateClientSettings, FetchSmallRefusesAnUnreachableHost) {
  ::setenv("ORVANE_UPDATE_CONNECT_TO", ("updates.orvane.test:443:127.0.0.1:" + std::to_string(test::free_port())).c_str(),
           1);
  auto client = http_client();
  ASSERT_TRUE(client) << client.error().message;
  // The size and time limits play no part here, because the connection is refused before any
  // transfer starts.
  auto body = fetch_small(*client, "https://updates.orvane.test/x", 10, std::chrono::seconds(5), std::chrono::seconds(5));
  ::unsetenv("ORVANE_UPDATE_CONNECT_TO");
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().message.starts_with("failed to contact updates.orvane.test: ")) << body.error().message;
}

}  // namespace
}  // namespace orvane::utility::updater
