// Stand-in for the elevation program (in place of pkexec, through
// ORVANE_ELEVATE) that plays the elevated `serve` instance itself, so that a
// test sees what the desktop launcher hands over and what its window asks for.
//
// Called as: fake_elevated_serve <program> [--config <c>] serve --port <p>
//            --parent-pid <pid> --token-file <file>
// It takes a name of its own (the launcher waits for the elevation program to
// be replaced), writes its arguments one a line to "<record>.args", reads and
// deletes the token file (its token goes to "<record>.token"), listens on 127.0.0.1:<p> and answers, one request a
// connection:
//   GET /handshake?nonce=<n>  200 with the proof for the token, the nonce and the port
//   GET /?token=...           200 with the page in FAKE_SERVE_PAGE (a file), else a small page
//   anything else             404
// Each request line is appended to "<record>.requests". It ends when its
// parent (the launcher) is gone.
//
// Controls: FAKE_SERVE_RECORD=<path prefix> (required), FAKE_SERVE_PAGE=<file>.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "support/loopback.h"

namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void append(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
}

std::string option(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return {};
}

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

void answer(int fd, const std::string& status, const std::string& type, const std::string& body) {
  std::string text = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = std::getenv("FAKE_SERVE_RECORD");
  if (record == nullptr || argc < 2) return 2;
  ::prctl(PR_SET_NAME, "elevated-serve");
  std::vector<std::string> args(argv + 1, argv + argc);
  {
    std::ofstream out(std::string(record) + ".args.part");
    for (const auto& arg : args) out << arg << '\n';
  }
  std::filesystem::rename(std::string(record) + ".args.part", std::string(record) + ".args");

  const pid_t parent = ::getppid();
  const auto port = static_cast<std::uint16_t>(std::stoi(option(args, "--port")));
  const std::string token_file = option(args, "--token-file");
  const std::string token = trimmed(read_all(token_file));
  std::filesystem::remove(token_file);
  append(std::string(record) + ".token", token);
  const char* page_file = std::getenv("FAKE_SERVE_PAGE");
  const std::string page =
      page_file != nullptr ? read_all(page_file) : "<html><head><title>stand-in</title></head><body>ok</body></html>";

  int listener = orvane::test::listen_on_loopback(port, 16);
  if (listener < 0) return 3;
  const std::string requests = std::string(record) + ".requests";
  while (::getppid() == parent) {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    std::string line = request.substr(0, request.find("\r\n"));
    if (line.empty()) {  // a connection that only tests the port
      ::close(fd);
      continue;
    }
    append(requests, line);
    std::string target = line.size() > 4 ? line.substr(4, line.rfind(' ') - 4) : "";
    if (target.starts_with("/handshake?nonce=")) {
      std::string nonce = target.substr(17);
      answer(fd, "200 OK", "text/plain", orvane::crypto::hmac_sha256_hex(token, nonce + ":" + std::to_string(port)));
    } else if (target.starts_with("/?token=")) {
      answer(fd, "200 OK", "text/html; charset=utf-8", page);
    } else {
      answer(fd, "404 Not Found", "text/plain", "");
    }
    ::close(fd);
  }
  return 0;
}
