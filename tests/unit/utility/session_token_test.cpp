/*
 * Tests the session-token helpers: random 64-digit hex tokens, constant-time string comparison,
 * the HMAC-SHA256 handshake proof, token files written under TMPDIR, and loading a token from a
 * file. The handshake proof is checked against an independent HMAC computed by the openssl command
 * line. The file-writing tests point TMPDIR at a fresh temporary folder and unset it afterwards,
 * so each file they check lies in that folder. load_auth_token is tested with a file path, after
 * which the file must be gone, and with std::nullopt, where it generates a token and marks it as
 * generated.
 */
#include "utility/session_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "support/paths.h"

namespace orvane::utility::api_server {
namespace {

namespace fs = std::filesystem;

// A whole token or proof is exactly 64 lowercase hex digits, the hex form of a 32-byte value.
// regex_match requires the full string to fit, while regex_search only needs it to appear
// somewhere.
const std::regex HEX64("[0-9a-f]{64}");

// The HMAC-SHA256 that the openssl command computes for `message` under `key`.
std::string openssl_hmac(const std::string& key, const std::string& message) {
  // The message is written to a file and redirected into openssl's standard input, so its bytes
  // never pass through the command line.
  test::TempDir dir;
  test::write_file(dir / "message", message);
  std::string command = "openssl dgst -sha256 -hmac '" + key + "' < '" + (dir / "message").string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[512] = {};
  // Only the first output line is read, up to 511 characters; a failed read gives an empty string.
  std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
  ::pclose(pipe);
  std::smatch m;
  // openssl's output line holds more than the digest, so the first 64-digit hex run is taken. If
  // there is none, the raw line is returned so a test failure shows what openssl printed.
  return std::regex_search(out, m, HEX64) ? m.str() : out;
}

TEST(SessionToken, GeneratedTokensAreFreshHex) {
  std::string a = generate_token(), b = generate_token();
  EXPECT_TRUE(std::regex_match(a, HEX64)) << a;
  EXPECT_TRUE(std::regex_match(b, HEX64)) << b;
  // Two tokens generated one after the other must differ.
  EXPECT_NE(a, b);
}

TEST(SessionToken, ConstantTimeEquality) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The cases cover two empty strings, a case difference, one string being a prefix of the other,
  // and strings that differ only after an embedded NUL. Those last two are built with an explicit
  // length of 3, so the NUL is kept and the comparison must look past it.
  const std::vector<Case> cases = {
      {"", "", true},        {"abc", "abc", true},   {"abc", "abd", false},
      {"abc", "ABC", false}, {"abc", "abcd", false}, {"", "a", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_eq(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(SessionToken, HandshakeProofMatchesOpenssl) {
  const std::string token = generate_token();
  const std::string nonce = "0123456789abcdefABCDEF0123456789";
  // The proof is the HMAC of the nonce, a colon and the decimal port, keyed with the token. For
  // port 8080 the message is nonce + ":8080".
  std::string proof = handshake_proof(token, nonce, 8080);
  EXPECT_TRUE(std::regex_match(proof, HEX64)) << proof;
  EXPECT_EQ(proof, openssl_hmac(token, nonce + ":8080"));
  // The nonce enters as sent: its case changes the proof, and so does the port.
  EXPECT_NE(handshake_proof(token, "0123456789ABCDEFABCDEF0123456789", 8080), proof);
  EXPECT_NE(handshake_proof(token, nonce, 8081), proof);
  // A key longer than the hash's block is hashed first.
  const std::string long_key(100, 'k');
  // A 100-byte key exceeds SHA-256's 64-byte block, so HMAC hashes the key before using it. Port 0
  // gives the message nonce + ":0".
  EXPECT_EQ(handshake_proof(long_key, nonce, 0), openssl_hmac(long_key, nonce + ":0"));
}

TEST(SessionToken, TokenFilesAreNewPrivateFiles) {
  test::TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // The same token is written twice and must land in two distinct files, so the file name cannot
  // depend on the token alone.
  auto first = write_token_file("the-token");
  auto second = write_token_file("the-token");
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(*first, *second);
  for (const fs::path& path : {*first, *second}) {
    EXPECT_EQ(path.parent_path(), tmp.path());
    // Each name is a fixed prefix, 64 hex digits and the .token suffix.
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("orvane-utility-[0-9a-f]{64}\\.token")))
        << path;
    EXPECT_EQ(test::read_file(path), "the-token");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission bits are compared: owner read and write, and nothing for group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(SessionToken, TokenFileInAMissingDirectoryFails) {
  test::TempDir tmp;
  ::setenv("TMPDIR", (tmp / "gone").c_str(), 1);
  // TMPDIR names a path inside the temporary folder that was never created.
  auto written = write_token_file("t");
  ::unsetenv("TMPDIR");
  // temp_directory_path() refuses a TMPDIR that is not a directory; the system's text comes back.
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().message.empty());
}

TEST(SessionToken, LoadingTokenFiles) {
  const std::string token(64, 'a');
  struct Case {
    std::string name;
    std::string content;
    std::string token;  // empty: refused as too short
  };
  // Trimming strips leading and trailing ASCII and Unicode whitespace but keeps inner blanks, and
  // any bytes count, hex or not. At least 32 bytes must remain: the 33-byte value with an inner
  // space passes, while 31 'a' followed by two newlines trims to 31 and is refused.
  const std::vector<Case> cases = {
      {"exact", token, token},
      {"line end", token + "\n", token},
      {"blanks and CRLF", "  \t" + token + "\r\n", token},
      {"Unicode spaces", "\xE3\x80\x80" + token + "\xC2\xA0\xE2\x80\x83", token},
      {"32 bytes, not hex", std::string(32, '#'), std::string(32, '#')},
      {"inner blanks kept", "abcdefghijklmnop qrstuvwxyz012345", "abcdefghijklmnop qrstuvwxyz012345"},
      {"31 bytes", std::string(31, 'a'), ""},
      {"31 bytes after trimming", std::string(31, 'a') + "\n\n", ""},
      {"empty", "", ""},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    const std::string path = (dir / "token").string();
    test::write_file(path, c.content);
    // Every case reuses the same path. This works because the file is deleted both when loading
    // succeeds and when the token is too short, as checked at the end of the loop.
    auto loaded = load_auth_token(path);
    if (c.token.empty()) {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().message, "Token file '" + path + "' does not contain a valid token") << c.name;
    } else {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message;
      EXPECT_EQ(loaded->token, c.token) << c.name;
      // A token read from a file is never marked as generated.
      EXPECT_FALSE(loaded->generated) << c.name;
    }
    EXPECT_FALSE(fs::exists(path)) << c.name << ": the file must be gone";
  }
}

TEST(SessionToken, UnreadableTokenFilesAreKept) {
  test::TempDir dir;
  const std::string missing = (dir / "missing").string();
  // For a missing file, the system's error text follows the quoted path.
  auto loaded = load_auth_token(missing);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "Failed to read token file '" + missing + "': No such file or directory");

  // A symbolic link is refused, even to a good token, and neither it nor its target is removed.
  const fs::path target = dir / "target";
  test::write_file(target, std::string(64, 'b'));
  const std::string link = (dir / "link").string();
  // The link points at a 64-byte token that would load if it were read directly.
  fs::create_symlink(target, link);
  loaded = load_auth_token(link);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message.starts_with("Failed to read token file '" + link + "': ")) << loaded.error().message;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target));

  const std::string latin1 = (dir / "latin1").string();
  // The trailing 0xE9 byte is not valid UTF-8, so the read fails before any trimming or length
  // check, and the file is left in place.
  test::write_file(latin1, std::string(40, 'c') + "\xE9");
  loaded = load_auth_token(latin1);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "Failed to read token file '" + latin1 + "': stream did not contain valid UTF-8");
  EXPECT_TRUE(fs::exists(latin1));
}

TEST(SessionToken, NoTokenFileGeneratesOne) {
  // With no path, a fresh token is generated and flagged as generated.
  auto loaded = load_auth_token(std::nullopt);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->generated);
  EXPECT_TRUE(std::regex_match(loaded->token, HEX64)) << loaded->token;
}

}  // namespace
}  // namespace orvane::utility::api_server
