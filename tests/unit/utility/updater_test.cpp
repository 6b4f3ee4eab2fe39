// The updater's rules that need no server: versions, the URL rule, the
// manifest selection, local file names, installer outcomes, set-aside names
// and the status records.
#include "utility/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <set>

#include "support/paths.h"

namespace orvane::utility::updater {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The table pins what parse_version accepts. Surrounding white space is trimmed, including the
// no-break and ideographic spaces. There must be exactly three dot-separated parts, and each may
// carry one leading '+' and leading zeros. A part must fit in 64 bits, so the maximum value parses
// and one more fails. Anything else gives nullopt: a fourth part, a suffix, a '-' sign, a doubled
// '+', an inner space, a trailing dot, or a non-ASCII digit.
TEST(ParseVersion, ReadsThreeNumbers) {
  struct Case {
    std::string text;
    std::optional<Version> expected;
  };
  // The largest 64-bit value, used to show that a version component reaches the full unsigned
  // range.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {"1.2.1", Version{1, 2, 1}},
      {" 1.3.0 ", Version{1, 3, 0}},
      {"\t1.3.0\n", Version{1, 3, 0}},
      {"\u00A01.3.0\u3000", Version{1, 3, 0}},  // Unicode white space is trimmed too
      {"+1.3.0", Version{1, 3, 0}},
      {"01.03.00", Version{1, 3, 0}},
      {"1.+2.+3", Version{1, 2, 3}},
      {"18446744073709551615.0.0", Version{max, 0, 0}},
      {"1.3", std::nullopt},
      {"1.3.0.1", std::nullopt},
      {"1..3", std::nullopt},
      {"1.3.0-beta", std::nullopt},
      {"1.3.-1", std::nullopt},
      {"v1.3.0", std::nullopt},
      {"-1.3.0", std::nullopt},
      {"++1.3.0", std::nullopt},
      {"+.3.0", std::nullopt},
      {"1. 3.0", std::nullopt},
      {"1.3.0.", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"\u00661.3.0", std::nullopt},  // "f"
      {"\uFF11.3.0", std::nullopt},   // a full-width digit is not a digit
  };
  // Each text is printed in quotes on failure, so leading and trailing white space stays visible.
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << "'" << c.text << "'";
}

// Versions compare part by part, not as text: "1.10.0" is above "1.9.9" because 10 > 9 in the
// second part. Leading zeros vanish in parsing, so "01.2.1" equals "1.2.1". Each dereference
// relies on the literal parsing.
TEST(ParseVersion, ComparesAsTriples) {
  EXPECT_GT(*parse_version("1.10.0"), *parse_version("1.9.9"));
  EXPECT_EQ(*parse_version("01.2.1"), *parse_version("1.2.1"));
  EXPECT_GT(*parse_version("2.0.0"), *parse_version("1.99.99"));
  EXPECT_GT(*parse_version("1.2.2"), *parse_version("1.2.1"));
}

// These constants fix the manifest address, the User-Agent built from the product key and the
// current version, and the platform key that picks a package out of each release.
TEST(Constants, NameTheManifestAndTheClient) {
  EXPECT_EQ(manifest_url(), "https://updates.orvane.test/update/center/manifest.json");
  EXPECT_EQ(USER_AGENT, std::string(PRODUCT_KEY) + "-utility/" + std::string(CURRENT_VERSION));
  EXPECT_EQ(PLATFORM_KEY, "linux-x64");
}

TEST(ValidatePackageUrl, TakesOnlyHttpsOnTheUpdateHost) {
  const std::string not_https = "the installer URL is not HTTPS";
  const std::string not_on = "the installer URL is not on updates.orvane.test";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://updates.orvane.test/p/setup.msi", ""},
      {"https://updates.orvane.test", ""},
      {"https://updates.orvane.test?x=1", ""},
      {"https://updates.orvane.test#frag", ""},
      {"http://updates.orvane.test/setup.msi", not_https},
      {"HTTPS://updates.orvane.test/setup.msi", not_https},
      {"ftp://updates.orvane.test/setup.msi", not_https},
      {"updates.orvane.test/setup.msi", not_https},
      {"", not_https},
      {"https://updates.orvane.test:443/setup.msi", not_on},
      {"https://user@updates.orvane.test/setup.msi", not_on},
      {"https://UPDATES.orvane.test/setup.msi", not_on},
      {"https://updates.orvane.test.evil.test/setup.msi", not_on},
      {"https://evil.test/updates.orvane.test/setup.msi", not_on},
      {"https:///setup.msi", not_on},
  };
  // An empty expected message marks a URL that must pass; otherwise the result must fail with
  // exactly that text.
  for (const auto& [url, error] : cases) {
    auto result = validate_package_url(url);
    if (error.empty()) {
      EXPECT_TRUE(result) << url;
    } else {
      // ASSERT guards the next line so error() is read only from a failed result; a failure here
      // ends the whole test, not just this case.
      ASSERT_FALSE(result) << url;
      EXPECT_EQ(result.error().message, error) << url;
    }
  }
}

// ---- Selection

const std::string DIGEST = std::string(64, 'a');

// Builds one package entry whose defaults pass every check the selection makes: an HTTPS URL on
// the update host, a 64-character hex digest and a size of 1000. The size is a json value so cases
// can also pass negative or out-of-range numbers.
json package(const std::string& url = "https://updates.orvane.test/packages/setup.msi",
             const std::string& sha256 = DIGEST, json size = 1000) {
  return json{{"url", url}, {"sha256", sha256}, {"size", size}};
}

// A release with the given version string; by default it offers the default package under
// "linux-x64", the platform key every selection here uses.
json release(const std::string& version, json packages = json{{"linux-x64", package()}}) {
  return json{{"version", version}, {"packages", packages}};
}

// Serialises a whole manifest. A null center leaves "products" an empty object, which selection
// reads as no release at all. The format defaults to 1; the cases show 0 and 2 refused.
std::string manifest(json center, json format = 1) {
  json products = json::object();
  // Testing for null rather than for presence lets manifest(nullptr) stand for a manifest without
  // a center product.
  if (!center.is_null()) products["center"] = center;
  // ordered_json keeps insertion order, so the text lists format, released_at and products in that
  // order.
  return json{{"format", format}, {"released_at", "2024-05-01T00:00:00Z"}, {"products", products}}.dump();
}

struct Selection {
  std::optional<std::string> latest;
  bool offered = false;
};

// The selection of `body`, or the failure text prefixed with "error: ".
std::string select(const std::string& body) {
  // Every case is judged against the compiled CURRENT_VERSION and PLATFORM_KEY, so the outcomes
  // below depend on those two constants.
  auto result = select_update(body, CURRENT_VERSION, PLATFORM_KEY);
  if (!result) return "error: " + result.error().message;
  // The latest version is the manifest's raw string, not a normalised one, so " 1.3.0 " keeps its
  // spaces and "01.2.1" its zero.
  std::string out = result->latest_version ? "latest '" + *result->latest_version + "'" : "latest none";
  if (result->update) out += ", offered";
  return out;
}

// A release is offered only when its version is strictly newer than the current one and it has a
// package for this platform. An equal or older version, or a missing platform entry, still reports
// the latest version but makes no offer. An unparsable version or a format other than 1 fails the
// whole selection, even when nothing would be offered.
TEST(SelectUpdate, OffersOnlyANewerReleaseForThisPlatform) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {manifest(nullptr), "latest none"},
      {manifest(release("1.2.1")), "latest '1.2.1'"},
      {manifest(release("1.2.0")), "latest '1.2.0'"},
      {manifest(release("01.2.1")), "latest '01.2.1'"},
      {manifest(release("1.10.0")), "latest '1.10.0', offered"},
      {manifest(release(" 1.3.0 ")), "latest ' 1.3.0 ', offered"},
      {manifest(release("1.3.0", json{{"windows-x64", package()}})), "latest '1.3.0'"},
      {manifest(release("1.3.0", json::object())), "latest '1.3.0'"},
      {manifest(release("1.3")), "error: the manifest has an invalid version '1.3'"},
      {manifest(release("v1.3.0")), "error: the manifest has an invalid version 'v1.3.0'"},
      {manifest(release("1.3.0"), 2), "error: unsupported manifest format 2"},
      {manifest(release("1.2.1"), 0), "error: unsupported manifest format 0"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(select(body), expected) << body;
}

// Package checks run only on the package that would be offered: a release that is not newer is
// reported even with a bad URL or digest. The digest must be exactly 64 hex digits, and upper case
// is allowed. The size must lie between 1 and 1073741824 (2^30) bytes inclusive, with both ends
// shown accepted and the neighbours outside them refused.
TEST(SelectUpdate, ChecksTheOfferedPackageOnly) {
  const std::string not_on = "error: the installer URL is not on updates.orvane.test";
  const std::string bad_digest = "error: the manifest has an invalid SHA-256";
  const std::string bad_size = "error: the manifest has an invalid installer size";
  // offered wraps the package in 1.3.0, which is newer, so the package is validated; current wraps
  // it in 1.2.1, which is not offered, so the package is skipped.
  auto offered = [](json pkg) { return manifest(release("1.3.0", json{{"linux-x64", pkg}})); };
  auto current = [](json pkg) { return manifest(release("1.2.1", json{{"linux-x64", pkg}})); };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {offered(package("https://evil.test/setup.msi")), not_on},
      {offered(package("http://updates.orvane.test/setup.msi")), "error: the installer URL is not HTTPS"},
      {offered(package("https://updates.orvane.test:443/setup.msi")), not_on},
      {current(package("https://evil.test/setup.msi")), "latest '1.2.1'"},
      {current(package(std::string(3, 'z'))), "latest '1.2.1'"},
      {offered(package("https://updates.orvane.test/s.msi", std::string(63, 'a'))), bad_digest},
      {offered(package("https://updates.orvane.test/s.msi", std::string(65, 'a'))), bad_digest},
      {offered(package("https://updates.orvane.test/s.msi", std::string(63, 'a') + "g")), bad_digest},
      {offered(package("https://updates.orvane.test/s.msi", std::string(64, 'F'))), "latest '1.3.0', offered"},
      {offered(package("https://updates.orvane.test/s.msi", DIGEST, 0)), bad_size},
      {offered(package("https://updates.orvane.test/s.msi", DIGEST, 1073741825)), bad_size},
      {offered(package("https://updates.orvane.test/s.msi", DIGEST, 1)), "latest '1.3.0', offered"},
      {offered(package("https://updates.orvane.test/s.msi", DIGEST, 1073741824)), "latest '1.3.0', offered"},
      // Packages of other platforms are never checked.
      {manifest(release("1.3.0", json{{"linux-x64", package()}, {"windows-x64", package("http://x/", "zz", 0)}})),
       "latest '1.3.0', offered"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(select(body), expected) << body;
}

// The offer combines the release's version, notes URL and security flag with the platform
// package's URL, digest and size. The upper-case digest comes back unchanged, so no case folding
// takes place.
TEST(SelectUpdate, BuildsTheOfferFromReleaseAndPackage) {
  json center = release("1.3.0", json{{"linux-x64", package("https://updates.orvane.test/s.msi", std::string(64, 'B'),
                                                            4096)}});
  center["notes_url"] = "https://updates.orvane.test/notes/1.3.0";
  center["security"] = true;
  auto result = select_update(manifest(center), CURRENT_VERSION, PLATFORM_KEY);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(result->update);
  EXPECT_EQ(result->update->version, "1.3.0");
  EXPECT_EQ(result->update->url, "https://updates.orvane.test/s.msi");
  EXPECT_EQ(result->update->sha256, std::string(64, 'B'));
  EXPECT_EQ(result->update->size, 4096u);
  EXPECT_EQ(result->update->notes_url, "https://updates.orvane.test/notes/1.3.0");
  EXPECT_TRUE(result->update->security);
}

// A notes URL is kept only when it is HTTPS on the update host. Otherwise it becomes absent
// instead of failing the selection, and JSON null is treated the same way.
TEST(SelectUpdate, DropsReleaseNotesOffTheUpdateHost) {
  const std::vector<std::pair<json, std::optional<std::string>>> cases = {
      {"https://updates.orvane.test/notes", "https://updates.orvane.test/notes"},
      {"https://evil.test/notes", std::nullopt},
      {"http://updates.orvane.test/notes", std::nullopt},
      {nullptr, std::nullopt},
  };
  // notes is a json value so one table can hold both strings and null.
  for (const auto& [notes, expected] : cases) {
    json center = release("1.3.0");
    center["notes_url"] = notes;
    auto result = select_update(manifest(center), CURRENT_VERSION, PLATFORM_KEY);
    ASSERT_TRUE(result && result->update) << notes;
    EXPECT_EQ(result->update->notes_url, expected) << notes;
  }
  // With neither key present, the offer has no notes URL and its security flag reads as false.
  auto absent = select_update(manifest(release("1.3.0")), CURRENT_VERSION, PLATFORM_KEY);
  ASSERT_TRUE(absent && absent->update);
  EXPECT_FALSE(absent->update->notes_url);
  EXPECT_FALSE(absent->update->security);
}

// Reading is strict. Records must be objects, not arrays. Numbers must be integers that fit their
// unsigned type. A field repeated inside a record is refused, though a repeated map key is not.
// When released_at, notes_url or security is present it must have its own type, and null is
// refused. Every product and package is read in full, whether or not it is used.
TEST(SelectUpdate, RefusesManifestsThatDoNotReadStrictly) {
  const std::string pkg = R"({"url":"https://updates.orvane.test/s.msi","sha256":")" + DIGEST + R"(","size":10})";
  struct Case {
    std::string body;
    std::string detail;  // a part of the reader's text
  };
  const std::vector<Case> cases = {
      {"not json", "invalid literal"},
      // Each record is an object: the array of its fields in order is not one.
      {"[]", "invalid type: sequence, expected struct Manifest"},
      {R"([1,"",{}])", "invalid type: sequence, expected struct Manifest"},
      {R"({"format":1,"products":{"center":["1.3.0",{},null,false]}})",
       "invalid type: sequence, expected struct ProductRelease"},
      {R"({"format":1,"products":{"center":{"version":"1.3.0","packages":{"linux-x64":["https://updates.orvane.test/s.msi",")" +
           DIGEST + R"(",10]}}}})",
       "invalid type: sequence, expected struct Package"},
      {R"("text")", "expected struct Manifest"},
      {R"({"format":"1","products":{}})", "expected u32"},
      {R"({"format":4294967296,"products":{}})", "expected u32"},
      {R"({"format":-1,"products":{}})", "expected u32"},
      {R"({"format":1.0,"products":{}})", "expected u32"},
      {R"({"format":1,"products":[]})", "expected a map"},
      {R"({"format":1})", "missing field `products`"},
      {R"({"products":{}})", "missing field `format`"},
      {R"({"format":1,"format":1,"products":{}})", "duplicate field `format`"},
      {R"({"format":1,"released_at":null,"products":{}})", "expected a string"},
      {R"({"format":1,"released_at":5,"products":{}})", "expected a string"},
      {R"({"format":1,"products":{"center":"1.3.0"}})", "expected struct ProductRelease"},
      {R"({"format":1,"products":{"center":{"version":"1.3.0"}}})", "missing field `packages`"},
      {R"({"format":1,"products":{"center":{"version":"1.3.0","packages":{},"security":null}}})",
       "expected a boolean"},
      {R"({"format":1,"products":{"center":{"version":"1.3.0","packages":{},"notes_url":7}}})", "expected a string"},
      {R"({"format":1,"products":{"center":{"version":1,"packages":{}}}})", "expected a string"},
      {R"({"format":1,"products":{"center":{"version":"1.3.0","packages":{"linux-x64":5}}}})",
       "expected struct Package"},
      {R"({"format":1,"products":{"center":{"version":"1.3.0","packages":{"linux-x64":{"url":"https://updates.orvane.test/s.msi","sha256":")" +
           DIGEST + R"(","size":10,"size":10}}}}})",
       "duplicate field `size`"},
      {R"({"format":1,"products":{"center":{"version":"1.3.0","packages":{"linux-x64":{"url":"https://updates.orvane.test/s.msi","sha256":")" +
           DIGEST + R"(","size":-1}}}}})",
       "expected u64"},
      // Entries the utility never uses are read all the same.
      {R"({"format":1,"products":{"center":{"version":"1.3.0","packages":{}},"portal":{"packages":{}}}})",
       "missing field `version`"},
      {R"({"format":1,"products":{"center":{"version":"1.3.0","packages":{"linux-x64":)" + pkg +
           R"(,"windows-x64":{"url":"https://updates.orvane.test/w.msi","size":1}}}}})",
       "missing field `sha256`"},
  };
  // Only fragments of the message are checked: the fixed prefix, the reader's detail and the
  // position marker, so the rest of the wording may vary.
  for (const auto& c : cases) {
    auto result = select_update(c.body, CURRENT_VERSION, PLATFORM_KEY);
    ASSERT_FALSE(result) << c.body;
    EXPECT_TRUE(result.error().message.starts_with("the manifest cannot be parsed: ")) << result.error().message;
    EXPECT_NE(result.error().message.find(c.detail), std::string::npos) << result.error().message;
    EXPECT_NE(result.error().message.find(" at line "), std::string::npos) << result.error().message;
  }
}

// Products and packages are maps, so a repeated key is not an error and the later entry replaces
// the earlier one. Here the 9.9.9 center gives way to 1.3.0, and the second linux-x64 package,
// new.msi with size 2, wins.
TEST(SelectUpdate, KeepsTheLastOfARepeatedProductOrPlatform) {
  const std::string body = R"({"format":1,"products":{
    "center":{"version":"9.9.9","packages":{}},
    "center":{"version":"1.3.0","packages":{
      "linux-x64":{"url":"https://updates.orvane.test/old.msi","sha256":")" +
                           DIGEST + R"(","size":1},
      "linux-x64":{"url":"https://updates.orvane.test/new.msi","sha256":")" +
                           DIGEST + R"(","size":2}}}}})";
  auto result = select_update(body, CURRENT_VERSION, PLATFORM_KEY);
  // The message is built only when the result failed, so error() is never read from a success.
  ASSERT_TRUE(result && result->update) << (result ? "" : result.error().message);
  EXPECT_EQ(result->latest_version, "1.3.0");
  EXPECT_EQ(result->update->url, "https://updates.orvane.test/new.msi");
  EXPECT_EQ(result->update->size, 2u);
}

// Keys that no record declares are skipped without error, at the top level, in a release and in a
// package. A manifest without released_at is accepted.
TEST(SelectUpdate, IgnoresUnknownKeysAndAnyReleaseTime) {
  const std::string body = R"({"format":1,"extra":[1,2],"products":{"center":{"version":"1.3.0","packages":{
      "linux-x64":{"url":"https://updates.orvane.test/s.msi","sha256":")" +
                           DIGEST + R"(","size":1,"arch":"x"}},"channel":"stable"}}})";
  EXPECT_EQ(select(body), "latest '1.3.0', offered");
}

// ---- Records

TEST(StatusRecords, KeepTheirKeyOrder) {
  // A default status writes every key, with null for empty optionals and the install record nested
  // last. The top-level error stays null even when install carries its own error. Comparing the
  // dumped text pins the key order as well as the values.
  UpdateStatus status;
  EXPECT_EQ(status.to_json().dump(),
            R"({"current_version":"1.2.1","latest_version":null,"update_available":false,"security":false,)"
            R"("notes_url":null,"package_size":null,"error":null,)"
            R"("install":{"state":"idle","version":null,"error":null,"reboot_required":false}})");
  status.latest_version = "1.3.0";
  status.update_available = true;
  status.security = true;
  status.notes_url = "https://updates.orvane.test/n";
  status.package_size = 1073741824;
  // The install record is filled positionally as state, version, error text and reboot flag, the
  // same order its JSON shows.
  status.install = {"failed", "1.3.0", "the installer exited with code 1603", false};
  EXPECT_EQ(status.to_json().dump(),
            R"({"current_version":"1.2.1","latest_version":"1.3.0","update_available":true,"security":true,)"
            R"("notes_url":"https://updates.orvane.test/n","package_size":1073741824,"error":null,)"
            R"("install":{"state":"failed","version":"1.3.0","error":"the installer exited with code 1603",)"
            R"("reboot_required":false}})");
}

// ---- Installation pieces

TEST(PackageFileName, KeepsASafeLastSegment) {
  // The file name comes from the text after the last '/', cut at '?'. "%20" becomes a space, while
  // "%2F" only loses its '%'. Non-ASCII bytes and signs such as '%', '$' and '!' are dropped, and
  // leading dots are stripped. An empty result falls back to a fixed name, as for "p/", "%%$!" and
  // "...". '#' is not special, so "a.msi#x/y" yields "y". A segment like "..%2F..%2Fetc" ends as
  // "2F..2Fetc", which holds no '/'.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://updates.orvane.test/p/My%20Setup.msi?sig=abc", "My Setup.msi"},
      {"https://updates.orvane.test/p/setup-1.3.0_x64.msi", "setup-1.3.0_x64.msi"},
      {"https://updates.orvane.test/p/..msi", "msi"},
      {"https://updates.orvane.test/p/", "orvane-update.pkg"},
      {"https://updates.orvane.test/p/%%$!", "orvane-update.pkg"},
      {"https://updates.orvane.test/p/...", "orvane-update.pkg"},
      {"https://updates.orvane.test/p/a%2Fb.msi", "a2Fb.msi"},
      {"https://updates.orvane.test/p/a.msi#x/y", "y"},
      {"https://updates.orvane.test/p/set\xC3\xA9up.msi", "setup.msi"},
      {"https://updates.orvane.test/p/..%2F..%2Fetc", "2F..2Fetc"},
      {"https://updates.orvane.test/p/x.msi?", "x.msi"},
      {"https://updates.orvane.test/p/%20.msi", " .msi"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(package_file_name(url), name) << url;
}

// Code 0 is success without a restart. 1641 and 3010 are success that needs a restart. Every other
// code shown fails with a message quoting the code as a signed decimal.
TEST(InstallerOutcome, ReadsTheWindowsInstallerCodes) {
  struct Case {
    std::int32_t code;
    std::optional<bool> restart;  // nullopt: failure
  };
  for (const auto& c : std::vector<Case>{{0, false}, {1641, true}, {3010, true}, {1603, {}}, {3, {}}, {1, {}}}) {
    auto outcome = installer_outcome(c.code);
    if (c.restart) {
      ASSERT_TRUE(outcome) << c.code;
      EXPECT_EQ(*outcome, *c.restart) << c.code;
    } else {
      ASSERT_FALSE(outcome) << c.code;
      EXPECT_EQ(outcome.error().message, "the installer exited with code " + std::to_string(c.code));
    }
  }
  // 0xC0000005 exceeds the int32 range, so the cast wraps it to 3221225477 − 2^32 = -1073741819,
  // and the message prints that negative value.
  auto large = installer_outcome(static_cast<std::int32_t>(0xC0000005u));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message, "the installer exited with code -1073741819");
}

// A set-aside name is the program name followed by ".old", or by ".N.old" with N from 1 to 99 and
// no leading zero. The whole name must match and case counts, so prefixes, extra suffixes, doubled
// dots and ".100.old" are refused.
TEST(SetAsideNames, AreExactlyTheOnesSetAsideMakes) {
  const std::string n = "orvane_center_utility";
  const std::vector<std::pair<std::string, bool>> cases = {
      {n + ".old", true},           {n + ".1.old", true},         {n + ".7.old", true},
      {n + ".99.old", true},        {n, false},                   {n + ".100.old", false},
      {n + ".0.old", false},        {n + ".07.old", false},       {n + ".backup.old", false},
      {n + ".old.txt", false},      {n + "..old", false},         {n + ".-1.old", false},
      {n + ".1.old.old", false},    {"ORVANE_center_utility.old", false},
      {"X.old", false},             {"x" + n + ".old", false},    {n + "old", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_set_aside_name(name, n), expected) << name;
}

// A program file in a temporary folder, standing for the utility's executable.
class ProgramFolder : public ::testing::Test {
 protected:
  // Each test gets its own copy of a fake executable under the utility's file name in a temporary
  // folder.
  void SetUp() override {
    program_ = dir_ / "orvane_center_utility";
    fs::copy_file(test::fakes_dir() / "fake_child", program_);
  }
  // A name that cannot be deleted: a folder with something in it.
  void lock(const std::string& name) {
    // The folder holds a subfolder, so the name cannot be removed without first emptying it;
    // set_aside and clean-up must then treat the name as taken.
    fs::create_directories(dir_ / name / "busy");
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    // Only direct entries are listed, so a locked name counts once and its inner "busy" folder
    // never appears.
    for (const auto& entry : fs::directory_iterator(dir_.path())) out.insert(entry.path().filename().string());
    return out;
  }

  test::TempDir dir_;
  fs::path program_;
};

TEST_F(ProgramFolder, SetAsideTakesTheFirstUsableName) {
  const auto original = test::read_file(program_);
  auto aside = set_aside(program_);
  ASSERT_TRUE(aside) << aside.error().message;
  EXPECT_EQ(*aside, dir_ / "orvane_center_utility.old");
  // The program never leaves its path: the copy is a second link to its file.
  EXPECT_EQ(test::read_file(program_), original);
  // fs::equivalent compares file identity rather than content, so it proves that both names refer
  // to one file.
  EXPECT_TRUE(fs::equivalent(program_, *aside));
}

// A deletable ".old" file is replaced in place rather than skipped for ".1.old".
TEST_F(ProgramFolder, SetAsideReplacesAnOldCopyThatCanBeDeleted) {
  test::write_file(dir_ / "orvane_center_utility.old", "older");
  auto aside = set_aside(program_);
  ASSERT_TRUE(aside) << aside.error().message;
  EXPECT_EQ(*aside, dir_ / "orvane_center_utility.old");
  // The new link holds the program's bytes, so the old text must be gone.
  EXPECT_NE(test::read_file(*aside), "older");
}

// A taken name is skipped and numbered names are tried upward from 1. Once ".1.old" and ".2.old"
// are also taken, the search lands on ".3.old".
TEST_F(ProgramFolder, SetAsideSkipsNamesThatCannotBeDeleted) {
  lock("orvane_center_utility.old");
  test::write_file(dir_ / "orvane_center_utility.1.old", "deletable");
  auto aside = set_aside(program_);
  ASSERT_TRUE(aside) << aside.error().message;
  EXPECT_EQ(*aside, dir_ / "orvane_center_utility.1.old");

  // Removing the link frees ".1.old" so lock() can put a folder there.
  fs::remove(*aside);
  lock("orvane_center_utility.1.old");
  lock("orvane_center_utility.2.old");
  aside = set_aside(program_);
  ASSERT_TRUE(aside) << aside.error().message;
  EXPECT_EQ(*aside, dir_ / "orvane_center_utility.3.old");
}

// The unnumbered name plus the numbers 1 to 99 make a hundred candidates. When every one is taken,
// the call fails with a fixed message and the program stays at its path.
TEST_F(ProgramFolder, SetAsideFailsWhenAllHundredNamesAreLocked) {
  lock("orvane_center_utility.old");
  for (int i = 1; i <= 99; ++i) lock("orvane_center_utility." + std::to_string(i) + ".old");
  auto aside = set_aside(program_);
  ASSERT_FALSE(aside);
  EXPECT_EQ(aside.error().message, "failed to move " + program_.string() + " aside");
  EXPECT_TRUE(fs::exists(program_));
}

// A name holding a raw 0xFF byte is refused with "no usable file name". A missing parent folder
// instead ends in a "failed to move" error, so only that prefix is checked.
TEST_F(ProgramFolder, SetAsideNeedsAUsableFileName) {
  const fs::path odd = dir_ / "bad\xFFname";
  fs::copy_file(program_, odd);
  auto aside = set_aside(odd);
  ASSERT_FALSE(aside);
  EXPECT_EQ(aside.error().message, odd.string() + " has no usable file name");
  auto missing_parent = set_aside(dir_ / "missing" / "orvane_center_utility");
  ASSERT_FALSE(missing_parent);
  EXPECT_TRUE(missing_parent.error().message.starts_with("failed to move ")) << missing_parent.error().message;
}

// Each round calls set_aside again, because the round before removed or moved its link back. Every
// round starts from the same program path.
TEST_F(ProgramFolder, RestoreOnlyWhenTheProgramIsMissing) {
  const auto original = test::read_file(program_);
  // An installer replaces the program with a new file of its own.
  auto replace_program = [&] {
    test::write_file(dir_ / "new", "new program");
    // Renaming a fresh file over the path gives the program a new file. Writing into the existing
    // file would also change the aside copy, since both names share one file.
    fs::rename(dir_ / "new", program_);
  };

  // Nothing replaced the program: the copy aside goes.
  auto aside = set_aside(program_);
  ASSERT_TRUE(aside);
  restore_if_missing(program_, *aside);
  EXPECT_EQ(test::read_file(program_), original);
  EXPECT_FALSE(fs::exists(*aside));

  // The program was taken away: the copy comes back.
  aside = set_aside(program_);
  ASSERT_TRUE(aside);
  // Removing deletes only the program's name; the aside link still holds the content, so restoring
  // can bring it back.
  fs::remove(program_);
  restore_if_missing(program_, *aside);
  EXPECT_EQ(test::read_file(program_), original);
  EXPECT_FALSE(fs::exists(*aside));

  // A new program stays, and the old one stays aside.
  aside = set_aside(program_);
  ASSERT_TRUE(aside);
  replace_program();
  restore_if_missing(program_, *aside);
  EXPECT_EQ(test::read_file(program_), "new program");
  EXPECT_EQ(test::read_file(*aside), original);

  restore_if_missing(program_, dir_ / "nothing.old");  // never fails
  EXPECT_EQ(test::read_file(program_), "new program");
}

// Eight lookalike files are written, and only ".old", ".7.old" and ".99.old" match the set-aside
// pattern. Afterwards those three are the only ones gone.
TEST_F(ProgramFolder, StartUpCleanUpDeletesOnlySetAsideCopies) {
  for (const char* name : {"orvane_center_utility.old", "orvane_center_utility.7.old", "orvane_center_utility.99.old",
                           "orvane_center_utility.backup.old", "orvane_center_utility.old.txt",
                           "ORVANE_CENTER_UTILITY.old", "X.old", "orvane_center_utility.100.old"}) {
    test::write_file(dir_ / name, "x");
  }
  lock("orvane_center_utility.5.old");  // cannot be deleted: stays, and nothing else is disturbed
  remove_set_aside_programs(program_);
  EXPECT_EQ(names(), (std::set<std::string>{"orvane_center_utility", "orvane_center_utility.backup.old",
                                            "orvane_center_utility.old.txt", "ORVANE_CENTER_UTILITY.old", "X.old",
                                            "orvane_center_utility.100.old", "orvane_center_utility.5.old"}));
  remove_set_aside_programs(dir_ / "missing" / "orvane_center_utility");  // never fails
}

}  // namespace
}  // namespace orvane::utility::updater
