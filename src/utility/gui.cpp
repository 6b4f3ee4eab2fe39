/*
 * Runs the desktop launch as a fixed sequence: take the single-instance lock, pick a free loopback
 * port and write a session token file. Then start this program elevated with serve arguments and
 * wait until the port accepts connections. Finally, prove that the listener knows the token before
 * handing the port and token to run_shell. Socket wraps each descriptor, so every early return
 * closes it. The handshake is a raw HTTP/1.1 request with receive and send time-outs, so a silent
 * listener cannot stall the launch.
 */
#include "utility/gui.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.h"
#include "platform/elevated_start.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "utility/fatal.h"
#include "utility/gui_window.h"
#include "utility/session_token.h"

namespace orvane::utility::gui {

namespace {

// A socket descriptor closed when it goes out of scope.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Moving leaves the source at -1, so only one object closes the descriptor; copying is deleted
  // for the same reason.
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A plain blocking connect to 127.0.0.1:<port>; an invalid socket when it fails.
Socket connect_loopback(std::uint16_t port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return socket;
  sockaddr_in addr = loopback_address(port);
  // Returning Socket(-1) lets the local socket's destructor close the unconnected descriptor.
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Socket(-1);
  return socket;
}

bool set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  // Milliseconds split into seconds and microseconds: 3000 ms gives 3 s and 0 µs, and 1500 ms
  // gives 1 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the rest is sent again. MSG_NOSIGNAL turns a closed
    // peer into an error return instead of SIGPIPE. A return of 0 counts as failure, so the loop
    // cannot spin.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads until the peer closes or `limit` bytes have arrived; nothing on a read
// error, the time-out included.
std::optional<std::string> read_answer(int fd, std::size_t limit) {
  std::string answer;
  char buffer[4096];
  // Each read asks for no more than what is left under the limit, so the default answer never
  // exceeds 4096 bytes. At the limit it returns without waiting for the close.
  while (answer.size() < limit) {
    ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, limit - answer.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

enum class Handshake { verified, mismatch, failed };

// One handshake attempt on a fresh connection.
Handshake handshake_once(std::uint16_t port, std::string_view nonce, std::string_view expected,
                         const HandshakeLimits& limits) {
  std::optional<std::string> answer;
  {
    // The inner scope closes the connection before the answer is parsed.
    Socket socket = connect_loopback(port);
    if (!socket.valid()) return Handshake::failed;
    if (!set_timeout(socket.fd(), SO_RCVTIMEO, limits.io_timeout) ||
        !set_timeout(socket.fd(), SO_SNDTIMEO, limits.io_timeout))
      return Handshake::failed;
    auto request = fmt::format("GET /handshake?nonce={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n",
                               nonce, port);
    if (!send_all(socket.fd(), request)) return Handshake::failed;
    answer = read_answer(socket.fd(), limits.max_answer);
  }
  // A malformed or non-200 answer counts as failed and is retried. Only a well-formed 200 with a
  // wrong body is a mismatch, so a 503 from a server still starting is failed.
  if (!answer || !is_valid_utf8(*answer)) return Handshake::failed;
  auto end_of_head = answer->find("\r\n\r\n");
  if (end_of_head == std::string::npos) return Handshake::failed;
  if (!std::string_view(*answer).substr(0, end_of_head).starts_with("HTTP/1.1 200")) return Handshake::failed;
  // Trimming keeps a trailing line end from spoiling the comparison; the constant-time compare
  // takes the same time however much of the proof matched.
  std::string_view body = trim_unicode_space(std::string_view(*answer).substr(end_of_head + 4));
  return api_server::constant_time_eq(body, expected) ? Handshake::verified : Handshake::mismatch;
}

void remove_token_file(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void print_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

void log_debug(std::string_view message) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Clamped at 0 so a clock set before 1970 cannot print a negative count.
  auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  std::string line = fmt::format("[{}] {}\n", seconds, message);
  auto path = platform::data_directory() / DEBUG_LOG_NAME;
  // O_APPEND puts each single write at the end of the file; O_NOFOLLOW refuses a symbolic link as
  // the last component. A missing file is created with mode 0644.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::uint16_t find_available_port() {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) fatal_error(fmt::format("Failed to bind to an ephemeral port: {}", std::strerror(errno)));
  sockaddr_in addr = loopback_address(0);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    fatal_error(fmt::format("Failed to bind to an ephemeral port: {}", std::strerror(errno)));
  socklen_t length = sizeof addr;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    fatal_error(fmt::format("Failed to read the address of the ephemeral port: {}", std::strerror(errno)));
  // Port 0 let the kernel choose; the socket closes on return, so the port is free again and
  // another process could take it first, which verify_server detects.
  return ntohs(addr.sin_port);
}

std::vector<std::string> serve_arguments(const std::string& config_path, std::uint16_t port, std::uint32_t parent_pid,
                                         const std::filesystem::path& token_file) {
  return {"--config",     config_path,
          "serve",        "--port",
          std::to_string(port), "--parent-pid",
          std::to_string(parent_pid), "--token-file",
          token_file.string()};
}

bool wait_for_server(std::uint16_t port, const ServerWait& wait) {
  // With the defaults this makes at most 40 connects 250 ms apart, roughly 10 seconds, before
  // giving up.
  for (int attempt = 0; attempt < wait.attempts; ++attempt) {
    if (connect_loopback(port).valid()) {
      std::this_thread::sleep_for(wait.pause_after_success);
      return true;
    }
    std::this_thread::sleep_for(wait.pause_after_failure);
  }
  return false;
}

bool verify_server(std::uint16_t port, std::string_view token, const HandshakeLimits& limits) {
  std::string nonce = api_server::generate_token();
  std::string expected = api_server::handshake_proof(token, nonce, port);
  for (int attempt = 0; attempt < limits.attempts; ++attempt) {
    // One nonce and proof serve all attempts. A mismatch returns false at once, and only failed
    // attempts sleep and retry, each read or send waiting up to 3 s by default.
    switch (handshake_once(port, nonce, expected, limits)) {
      case Handshake::verified:
        return true;
      case Handshake::mismatch:
        return false;
      case Handshake::failed:
        std::this_thread::sleep_for(limits.pause_after_failure);
        break;
    }
  }
  return false;
}

int launch(const std::string& config_path) {
  log_debug(fmt::format("launch() called, config_path={}", config_path));

  // The lock lives in this frame, so it stays held for as long as launch runs, the window
  // included.
  auto lock = platform::try_lock_single_instance(INSTANCE_LOCK_NAME);
  if (!lock) {
    log_debug("Another instance is already running, exiting");
    print_line(fmt::format("Another instance of {} is already running.", PRODUCT_NAME));
    return 0;
  }

  std::uint16_t port = find_available_port();
  log_debug(fmt::format("find_available_port -> {}", port));

  std::string token = api_server::generate_token();
  // From here on, every failure path removes the token file before returning.
  auto token_file = api_server::write_token_file(token);
  if (!token_file) {
    print_line(fmt::format("Failed to write session token file: {}", token_file.error().message));
    return 1;
  }

  auto program = platform::executable_path();
  if (!program) {
    remove_token_file(*token_file);
    print_line(fmt::format("Failed to get executable path: {}", program.error().message));
    return 1;
  }
  auto args = serve_arguments(config_path, port, static_cast<std::uint32_t>(::getpid()), *token_file);
  if (!platform::start_elevated(*program, args)) {
    remove_token_file(*token_file);
    log_debug("start_server_as_admin returned false (UAC cancelled?)");
    print_line("Failed to start server (user may have cancelled UAC prompt)");
    return 1;
  }
  log_debug("start_server_as_admin returned true");

  bool listening = wait_for_server(port);
  // Removed whether or not the port came up, so the file never outlives the wait.
  remove_token_file(*token_file);  // normally the server has read and deleted it already
  if (!listening) {
    log_debug(fmt::format("wait_for_server timed out on port {}", port));
    print_line(fmt::format("Server did not start on port {} within timeout", port));
    return 1;
  }

  // An accepted connection alone does not prove that the listener is the server just started.
  if (!verify_server(port, token)) {
    log_debug(fmt::format("verify_server failed on port {} (port taken by another process?)", port));
    print_line(fmt::format("The process listening on port {} is not the Orvane Center Utility server", port));
    return 1;
  }

  log_debug(fmt::format("wait_for_server and verify_server succeeded on port {}, launching the desktop shell", port));
  run_shell(port, std::move(token));
}

}  // namespace orvane::utility::gui
