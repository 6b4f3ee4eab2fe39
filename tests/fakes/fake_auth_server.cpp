// Stand-in for the authentication server's token endpoint.
//
//   fake_auth_server [--port N] [--port-file FILE] [--record FILE] [--no-refresh]
//                    [--status CODE] [--error-body] [--silent]
//
// Listens on 127.0.0.1 (port 8083 by default, 0 picks a free one); the bound port
// is printed on standard output (and written to --port-file). POST
// /auth/v1/oidc/token answers a token response; each request it receives is
// appended to the record file as one JSON line {"method","target","headers","body"}
// before it is answered.
//   --no-refresh  the token response carries no refresh_token
//   --status N    answer with status N
//   --error-body  answer {"error":"invalid_grant","error_description":...}
//   --silent      record the request but never answer it (until the stand-in stops)
#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "common/http_server.h"
#include "support/stand_in.h"

namespace http = orvane::http;

namespace {

struct Settings {
  std::uint16_t port = 8083;
  std::string port_file;
  std::string record;
  bool no_refresh = false;
  unsigned status = 200;
  bool error_body = false;
  bool silent = false;
};

std::mutex mutex;
std::condition_variable stopping_cv;
bool stopping = false;

void record(const Settings& s, const http::Request& req) {
  if (s.record.empty()) return;
  nlohmann::json headers = nlohmann::json::object();
  // A field sent more than once is recorded as one value, its values joined by ", ".
  for (const auto& [name, value] : req.headers.fields()) {
    headers[name] = headers.contains(name) ? headers[name].get<std::string>() + ", " + value : value;
  }
  nlohmann::json line = {{"method", req.method}, {"target", req.target}, {"headers", headers}, {"body", req.body}};
  std::lock_guard lock(mutex);
  std::ofstream(s.record, std::ios::binary | std::ios::app) << line.dump() << "\n";
}

nlohmann::json token_body(const Settings& s) {
  if (s.error_body) return {{"error", "invalid_grant"}, {"error_description", "authorization code is not valid"}};
  nlohmann::json body = {{"access_token", "fake-access-token"},
                         {"token_type", "Bearer"},
                         {"expires_in", 3600},
                         {"scope", "openid email profile"}};
  if (!s.no_refresh) body["refresh_token"] = "fake-refresh-token";
  return body;
}

std::optional<Settings> parse(int argc, char** argv) {
  Settings s;
  orvane::test::StandInOptions options;
  options.number("--port", s.port);
  options.text("--port-file", s.port_file);
  options.text("--record", s.record);
  options.flag("--no-refresh", s.no_refresh);
  options.number("--status", s.status);
  options.flag("--error-body", s.error_body);
  options.flag("--silent", s.silent);
  if (!options.parse(argc, argv)) return std::nullopt;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  auto settings = parse(argc, argv);
  if (!settings) {
    std::cerr << "usage: fake_auth_server [--port N] [--port-file FILE] [--record FILE] [--no-refresh] "
                 "[--status CODE] [--error-body] [--silent]\n";
    return 2;
  }
  const Settings s = *settings;

  // The main thread takes the stop signals, so a silent answer can be released first.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  http::Router router;
  router.add("POST", "/auth/v1/oidc/token", [s](const http::Request& req, const http::RouteParams&) {
    record(s, req);
    if (s.silent) {
      std::unique_lock lock(mutex);
      stopping_cv.wait(lock, [] { return stopping; });
      return http::Response::empty(503);
    }
    http::Response res = http::Response::json(s.status, token_body(s));
    res.headers.set("Cache-Control", "no-store");
    return res;
  });

  http::Server server(std::move(router), http::ServerOptions{.port = s.port, .threads = 4});
  if (auto started = server.start(); !started) {
    std::cerr << "fake_auth_server: " << started.error().message << "\n";
    return 1;
  }
  orvane::test::announce_port(server.port(), s.port_file);
  int received = 0;
  sigwait(&signals, &received);
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  stopping_cv.notify_all();
  server.stop();
  return 0;
}
