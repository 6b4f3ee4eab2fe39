// The shared HTTP server under tight limits, for tests of its behaviour when
// it runs out of descriptors or reaches its connection cap.
//
//   fake_limited_server <descriptor limit> <max connections>
//
// Lowers its own descriptor limit (soft and hard), serves GET /health_check
// on a port of the system's choice with two workers, prints "port <n>" on
// standard output and runs until SIGTERM or SIGINT.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/http_server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fake_limited_server <descriptor limit> <max connections>\n");
    return 2;
  }
  const rlimit limit{std::strtoul(argv[1], nullptr, 10), std::strtoul(argv[1], nullptr, 10)};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::perror("setrlimit");
    return 1;
  }
  orvane::http::Router router;
  router.add("GET", "/health_check", [](const orvane::http::Request&, const orvane::http::RouteParams&) {
    return orvane::http::Response::text(200, "It works!");
  });
  orvane::http::ServerOptions options;
  options.threads = 2;
  options.max_connections = std::strtoul(argv[2], nullptr, 10);
  orvane::http::Server server(std::move(router), options);
  server.stop_on_signals();
  if (auto started = server.start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  server.wait();
  return 0;
}
