// Stand-in for the log store: answers the index API (exists check, creation)
// and records NDJSON ingests to a file.
//
//   fake_log_store [--port N] [--port-file FILE] [--record FILE] [--create-record FILE]
//                  [--index-status CODE] [--create-status CODE] [--ingest-status CODE] [--silent]
//
// The bound port is printed on standard output (and written to --port-file).
// Without --index-status the index reads as missing (404) until a creation succeeded.
// --silent accepts connections and never answers.
//
// Every connection carries one request: it is read up to its Content-Length,
// answered with "Connection: close" and closed. One thread with one event loop
// serves them all, so a record costs the store little beside the server it
// stands in for during benchmarks. SIGINT or SIGTERM ends it with status 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/http_server.h"
#include "common/http_types.h"
#include "common/text.h"
#include "support/loopback.h"
#include "support/stand_in.h"

namespace {

struct Settings {
  std::uint16_t port = 0;
  std::string port_file;
  std::string record;
  std::string create_record;
  std::optional<unsigned> index_status;
  unsigned create_status = 200;
  unsigned ingest_status = 200;
  bool silent = false;
};

// Largest request line and header block, and largest body, we read.
constexpr std::size_t HEADER_LIMIT = 64 * 1024;
constexpr std::size_t BODY_LIMIT = 16 * 1024 * 1024;

// Appends `text` (and a line feed when it lacks one) to the file at `path`,
// opened anew each time: a test may remove the file to start afresh.
void append(const std::string& path, std::string text) {
  if (path.empty()) return;
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// Holds every connection open and never reads or writes.
int run_silent(const Settings& s) {
  int fd = orvane::test::listen_on_loopback(s.port, 64);
  if (fd < 0) {
    std::perror("fake_log_store");
    return 1;
  }
  orvane::test::announce_port(orvane::test::bound_port(fd), s.port_file);
  std::vector<int> held;
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) held.push_back(c);
  }
}

struct Answer {
  unsigned status;
  std::string_view body;  // JSON, or empty for none
};

class Store {
 public:
  explicit Store(const Settings& s) : s_(s) {}

  Answer answer(std::string_view method, std::string_view path, const std::string& body) {
    if (method == "GET" && path == "/api/v1/indexes/orvane") {
      unsigned status = s_.index_status.value_or(created_ ? 200 : 404);
      if (status == 200) return {200, R"({"index_config":{"index_id":"orvane"}})"};
      return {status, R"({"message":"could not find index `orvane`"})"};
    }
    if (method == "POST" && path == "/api/v1/indexes") {
      append(s_.create_record, body);
      if (s_.create_status / 100 == 2) created_ = true;
      return {s_.create_status, R"({"index_id":"orvane"})"};
    }
    if (method == "POST" && path == "/api/v1/orvane/ingest") {
      append(s_.record, body);
      return {s_.ingest_status, R"({"num_docs_for_processing":1})"};
    }
    return {404, {}};
  }

 private:
  const Settings& s_;
  bool created_ = false;
};

struct Connection {
  std::string in;
  std::string out;
  std::size_t sent = 0;
  std::size_t header_end = 0;   // after the blank line; 0 while not yet seen
  std::size_t body_length = 0;
};

std::string render(const Answer& a) {
  std::string out = "HTTP/1.1 " + orvane::http::status_text(a.status) + "\r\n";
  if (!a.body.empty()) out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += a.body;
  return out;
}

// Reads the head once it is whole: false for a request we cannot read.
bool read_head(Connection& c) {
  std::string_view head(c.in.data(), c.header_end - 2);
  std::size_t eol = head.find("\r\n");
  std::string_view fields = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
  while (!fields.empty()) {
    std::size_t end = fields.find("\r\n");
    std::string_view line = fields.substr(0, end);
    fields = end == std::string_view::npos ? std::string_view{} : fields.substr(end + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    std::string_view value = orvane::trim(line.substr(colon + 1));
    if (orvane::http::iequals(name, "Transfer-Encoding")) return false;  // bodies come with a length here
    if (orvane::http::iequals(name, "Content-Length")) {
      auto [at, ec] = std::from_chars(value.data(), value.data() + value.size(), c.body_length);
      if (ec != std::errc{} || at != value.data() + value.size() || c.body_length > BODY_LIMIT) return false;
    }
  }
  return true;
}

// The answer once the request is whole; nullopt while more is to come.
std::optional<std::string> serve(Store& store, Connection& c) {
  if (c.header_end == 0) {
    std::size_t blank = c.in.find("\r\n\r\n");
    if (blank == std::string::npos) {
      if (c.in.size() > HEADER_LIMIT) return render({431, {}});
      return std::nullopt;
    }
    c.header_end = blank + 4;
    if (!read_head(c)) return render({400, {}});
  }
  if (c.in.size() < c.header_end + c.body_length) return std::nullopt;
  std::string_view line(c.in.data(), c.in.find("\r\n"));
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return render({400, {}});
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view path = target.substr(0, target.find('?'));
  std::string body = c.in.substr(c.header_end, c.body_length);
  return render(store.answer(method, path, body));
}

int run(const Settings& s) {
  int listener = orvane::test::listen_on_loopback(s.port, 4096);
  if (listener < 0) {
    std::perror("fake_log_store");
    return 1;
  }
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  int signals = ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
  int poll = ::epoll_create1(EPOLL_CLOEXEC);
  if (signals < 0 || poll < 0) {
    std::perror("fake_log_store");
    return 1;
  }
  auto watch = [poll](int fd, std::uint32_t events, int op) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    ::epoll_ctl(poll, op, fd, &e);
  };
  watch(listener, EPOLLIN, EPOLL_CTL_ADD);
  watch(signals, EPOLLIN, EPOLL_CTL_ADD);
  orvane::test::announce_port(orvane::test::bound_port(listener), s.port_file);

  Store store(s);
  std::unordered_map<int, Connection> connections;
  auto finish = [&](int fd) {
    ::epoll_ctl(poll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    connections.erase(fd);
  };
  // Sends what is left of the answer; closes once it is all out.
  auto flush = [&](int fd, Connection& c) {
    while (c.sent < c.out.size()) {
      ssize_t n = ::send(fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch(fd, EPOLLOUT, EPOLL_CTL_MOD);
        return;
      }
      if (n <= 0) break;
      c.sent += static_cast<std::size_t>(n);
    }
    finish(fd);
  };

  std::vector<epoll_event> events(256);
  char chunk[64 * 1024];
  for (;;) {
    int n = ::epoll_wait(poll, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror("fake_log_store");
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == signals) return 0;
      if (fd == listener) {
        for (int k = 0; k < 64; ++k) {
          int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          connections.try_emplace(c);
          watch(c, EPOLLIN, EPOLL_CTL_ADD);
        }
        continue;
      }
      auto it = connections.find(fd);
      if (it == connections.end()) continue;
      Connection& c = it->second;
      if (!c.out.empty()) {
        flush(fd, c);
        continue;
      }
      ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (got <= 0) {
        finish(fd);
        continue;
      }
      c.in.append(chunk, static_cast<std::size_t>(got));
      if (auto reply = serve(store, c)) {
        c.out = std::move(*reply);
        flush(fd, c);
      }
    }
  }
}

std::optional<Settings> parse(int argc, char** argv) {
  Settings s;
  orvane::test::StandInOptions options;
  options.number("--port", s.port);
  options.text("--port-file", s.port_file);
  options.text("--record", s.record);
  options.text("--create-record", s.create_record);
  options.number("--index-status", s.index_status);
  options.number("--create-status", s.create_status);
  options.number("--ingest-status", s.ingest_status);
  options.flag("--silent", s.silent);
  if (!options.parse(argc, argv)) return std::nullopt;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  auto settings = parse(argc, argv);
  if (!settings) {
    std::cerr << "usage: fake_log_store [--port N] [--port-file FILE] [--record FILE] [--create-record FILE] "
                 "[--index-status CODE] [--create-status CODE] [--ingest-status CODE] [--silent]\n";
    return 2;
  }
  const Settings s = *settings;
  if (s.silent) return run_silent(s);
  return run(s);
}
