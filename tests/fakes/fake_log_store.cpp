// Stand-in for the log store: answers the index API (exists check, creation)
// and records NDJSON ingests to a file.
//
//   fake_log_store [--port N] [--port-file FILE] [--record FILE] [--create-record FILE]
//                  [--index-status CODE] [--create-status CODE] [--ingest-status CODE] [--silent]
//
// The bound port is printed on standard output (and written to --port-file).
// Without --index-status the index reads as missing (404) until a creation succeeded.
// --silent accepts connections and never answers.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/http_server.h"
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

std::mutex file_mutex;

void append(const std::string& path, std::string text) {
  if (path.empty()) return;
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::lock_guard lock(file_mutex);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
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

  namespace http = orvane::http;
  auto created = std::make_shared<std::atomic<bool>>(false);
  http::Router router;
  router.add("GET", "/api/v1/indexes/orvane", [s, created](const http::Request&, const http::RouteParams&) {
    unsigned status = s.index_status.value_or(created->load() ? 200 : 404);
    if (status == 200) return http::Response::json(200, R"({"index_config":{"index_id":"orvane"}})");
    return http::Response::json(status, R"({"message":"could not find index `orvane`"})");
  });
  router.add("POST", "/api/v1/indexes", [s, created](const http::Request& req, const http::RouteParams&) {
    append(s.create_record, req.body);
    if (s.create_status / 100 == 2) created->store(true);
    return http::Response::json(s.create_status, R"({"index_id":"orvane"})");
  });
  router.add("POST", "/api/v1/orvane/ingest", [s](const http::Request& req, const http::RouteParams&) {
    append(s.record, req.body);
    return http::Response::json(s.ingest_status, R"({"num_docs_for_processing":1})");
  });

  http::Server server(std::move(router), http::ServerOptions{.port = s.port, .threads = 4});
  server.stop_on_signals();
  if (auto started = server.start(); !started) {
    std::cerr << "fake_log_store: " << started.error().message << "\n";
    return 1;
  }
  orvane::test::announce_port(server.port(), s.port_file);
  server.wait();
  return 0;
}
