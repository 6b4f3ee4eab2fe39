// The local HTTP server of the `serve` mode: its application data, the common
// answer bodies, the route table with the guard in front of it, and the start.
//
// Every request is handled in this order: the guard (request_guard.h) on the
// path as route matching decodes it; the first route whose method and path
// match (other methods on unknown paths: 404, empty body); for routes that
// read JSON, the body rules (request_input.h); then the handler.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "common/http_router.h"
#include "common/http_types.h"
#include "common/own_thread.h"
#include "common/sqlite_pool.h"
#include "utility/config.h"
#include "utility/handlers.h"

namespace orvane::utility::api_server {

// The session token of this run.
struct AuthToken {
  std::string token;
};

// Created once at start; read-only while requests run, shared by all workers.
struct AppData {
  std::shared_ptr<db::Pool> pool;  // the authorization server's database
  handlers::ConfigPaths config_paths;
  AuthToken auth_token;
  std::string guard_token;  // the request guard's own copy of the token
  std::uint16_t port = 0;   // the port the server is bound to
};

// What a route handler is given: the request (its body already decoded for
// the routes that read JSON), the path as route matching decoded it, and the
// application data.
struct Call {
  const http::Request& request;
  const std::string& path;
  const AppData& app;
};
// A route's handler: a function that answers at once, or a coroutine that
// awaits what it waits for (the database, the service query).
struct RouteHandler {
  using Plain = http::Response (*)(const Call&);
  using Awaited = http::Task<http::Response> (*)(const Call&);
  template <class F>
    requires std::is_convertible_v<F, Plain>
  RouteHandler(F f) : plain(f) {}
  template <class F>
    requires std::is_convertible_v<F, Awaited>
  RouteHandler(F f) : awaited(f) {}
  Plain plain = nullptr;
  Awaited awaited = nullptr;
};

// The path of the last route, which takes every GET path.
inline constexpr std::string_view ANY_PATH = "/{path:.*}";

struct Route {
  std::string_view method;
  std::string_view path;  // exact, or ANY_PATH
  bool reads_json;        // the body rules apply before the handler
  RouteHandler handler;
  // A plain handler that blocks (on a child program or another server) runs
  // on these threads, and the request's worker serves others meanwhile.
  http::BlockingPool& (*blocks)() = nullptr;
};

// The 19 routes in matching order.
const std::vector<Route>& route_table();

// The route table as the HTTP server takes it (see the top of this file): the
// guard is the router's first check, every route takes its body as sent up to
// WIRE_BODY_LIMIT, the body rules prepare the routes that read JSON, and the
// last route takes every GET no other route takes (other methods: 404).
http::Router make_router(std::shared_ptr<const AppData> app);

// GET "/": without "token" in the query the page (200, "text/html;
// charset=utf-8"; 404 "index.html not found" without one); with the right
// token a 302 to "/" that sets the session cookie; with another 401 "Unauthorized".
http::Response serve_index(const http::Request& request, const AuthToken& token);

// GET "/handshake?nonce=<32 to 128 hex digits>": 200 "text/plain" with
// handshake_proof(token, nonce, port); 400 "Invalid nonce" for another nonce.
http::Response handshake(const http::Request& request, const AuthToken& token, std::uint16_t port);

// The port file: "orvane-utility.port" in $TEMP, or in the system temporary
// directory when TEMP is unset, empty or not UTF-8.
std::string port_file_path();

// Loads the token, opens the database pool, binds 127.0.0.1:<port>, writes
// the port file and serves until SIGINT or SIGTERM, which also stops the
// process updater (a second one ends the process at once). Prints the start-up lines
// on standard output (and the port-file warning on standard error). A database
// that cannot be opened ends the process with exit code 1
// ("Failed to connect to database '<address>': <error>"); the other failures
// come back as errors.
Status start_server(std::uint16_t port, const std::string& database_url, const std::string& config_path,
                    const std::string& home_directory, const std::optional<std::string>& token_file);

// The serve body: start_server with the configuration's values; an error ends
// the process with "Server error: <text>" and exit code 1. Once the server
// has stopped, the process ends with exit code 0 as soon as no installer is
// running (updater::Updater::stop_and_wait).
[[noreturn]] void run_serve(const std::optional<std::string>& token_file, const config::UtilityConfig& config,
                            std::uint16_t port);

}  // namespace orvane::utility::api_server
