#include "utility/api_server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/http_server.h"
#include "common/own_thread.h"
#include "common/utf8.h"
#include "platform/descriptor_limit.h"
#include "platform/signal_event.h"
#include "utility/daemon_control.h"
#include "utility/embedded_assets.h"
#include "utility/request_guard.h"
#include "utility/request_input.h"
#include "utility/session_token.h"
#include "utility/updater.h"

namespace orvane::utility::api_server {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view PORT_FILE_NAME = "orvane-utility.port";

// One line on `stream`, flushed at once: the process may end without unwinding.
void say(std::FILE* stream, std::string_view line) {
  std::fprintf(stream, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stream);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether the request's client has gone: work whose answer nobody will read
// is dropped where that is safe.
std::function<bool()> client_gone(const Call& c) {
  return [&request = c.request] { return request.client_has_gone(); };
}

// Routes with `blocks` run a child program or reach another server: they run
// on the threads named, never on a request worker; the database and the
// service query are awaited.
const std::vector<Route> ROUTES = {
    {"GET", "/api/status", false, [](const Call& c) { return handlers::get_status(*c.app.pool, client_gone(c)); }},
    {"POST", "/api/init-admin", true, [](const Call& c) { return handlers::init_admin(*c.app.pool, c.request); }},
    {"GET", "/api/daemon/status", false, [](const Call& c) { return handlers::daemon_status(client_gone(c)); }},
    {"POST", "/api/daemon/start", false, [](const Call&) { return handlers::daemon_start(); },
     daemon_control::service_threads},
    {"POST", "/api/daemon/stop", false, [](const Call&) { return handlers::daemon_stop(); },
     daemon_control::service_threads},
    {"POST", "/api/shutdown", false,
     [](const Call&) {
       // A check or download under way is given up at once; only an installer
       // already running is waited for, and the program put back if need be.
       updater::process_updater().stop();
       return handlers::shutdown([](int code) {
         updater::process_updater().stop_and_wait();
         handlers::exit_process_now(code);
       });
     }},
    {"GET", "/api/server-config", false, [](const Call& c) { return handlers::get_server_config(c.app.config_paths); }},
    {"POST", "/api/server-config", true,
     [](const Call& c) { return handlers::save_server_config(c.app.config_paths, c.request); }},
    {"GET", "/api/version", false, [](const Call&) { return handlers::get_version(); }},
    {"GET", "/api/update/check", false,
     [](const Call& c) { return updater::update_check_route(updater::process_updater(), client_gone(c)); },
     updater::transfer_threads},
    {"GET", "/api/update/status", false, [](const Call&) { return updater::update_status_route(); }},
    {"POST", "/api/update/apply", true, [](const Call& c) { return updater::update_apply_route(c.request); },
     updater::transfer_threads},
    {"GET", "/api/eula/status", false, [](const Call& c) { return handlers::eula_status(c.app.config_paths); }},
    {"POST", "/api/eula/accept", false, [](const Call& c) { return handlers::eula_accept(c.app.config_paths); }},
    {"GET", "/api/eula/text", false, [](const Call&) { return handlers::eula_text(); }},
    {"POST", "/api/manual", false, [](const Call&) { return handlers::open_manual(); }},
    {"GET", "/handshake", false, [](const Call& c) { return handshake(c.request, c.app.auth_token, c.app.port); }},
    {"GET", "/", false, [](const Call& c) { return serve_index(c.request, c.app.auth_token); }},
    {"GET", ANY_PATH, false,
     [](const Call& c) {
       std::string_view rest = c.path;
       if (rest.starts_with('/')) rest.remove_prefix(1);
       return serve_embedded(rest);
     }},
};

// The route that takes a request the router matched to `matched`. The router
// also matches a path sent without its leading "/" to the route with it; such a
// path matches no route here, and goes to the last one.
const Route& taken_route(const Route& matched, const http::Request& request) {
  if (matched.path == ANY_PATH || route_path(request.path) == matched.path) return matched;
  return ROUTES.back();
}

// The answer of one route; a route that waits runs on a thread of its own.
// (The last route is the router's route for every other request: it answers GET alone.)
http::Task<http::Response> answer(const Route& matched, const AppData& app, const http::Request& request) {
  const Route& route = taken_route(matched, request);
  if (request.method != route.method) co_return http::Response::empty(404);
  const std::string path = route_path(request.path);
  const Call call{request, path, app};
  if (route.handler.awaited) co_return co_await route.handler.awaited(call);
  if (!route.blocks) co_return route.handler.plain(call);
  auto run = [&route, &call] { return route.handler.plain(call); };
  co_return co_await http::on_own_thread(route.blocks(), std::move(run));
}

Result<std::shared_ptr<db::Pool>> open_database(const std::string& database_url) {
  auto pool = db::Pool::open(database_url, db::PoolOptions{
                                               .max_connections = 10,
                                               .acquire_timeout = 30s,
                                               .idle_timeout = 10min,
                                               .max_lifetime = 30min,
                                               .on_connect = {"PRAGMA foreign_keys = ON"},
                                           });
  // Opening reads the schema, so a file that is not a database fails here.
  return pool;
}

// Creates or overwrites the port file with the port's digits alone. The file
// may sit in a directory that other users share: a symbolic link is not followed.
Status write_port_file(const std::string& path, std::uint16_t port) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(std::strerror(errno));
  std::string digits = std::to_string(port);
  ssize_t written = ::write(fd, digits.data(), digits.size());
  int write_error = errno;
  if (::close(fd) != 0 && written >= 0) return fail(std::strerror(errno));
  if (written != static_cast<ssize_t>(digits.size())) return fail(std::strerror(written < 0 ? write_error : EIO));
  return {};
}

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM};

// From here on the stop signals wake watch_stop_signals instead of ending the process.
Status listen_for_stop_signals() {
  for (int signo : STOP_SIGNALS)
    if (auto installed = platform::install_signal_event(signo); !installed) return installed;
  return {};
}

// The first SIGINT or SIGTERM stops the server and the updater: a check or
// download under way is given up, and the process ends once an installer
// already running has ended (run_serve). A second one ends the process at
// once, as without a handler: every moment of an installation leaves a
// program at the program's path (updater::set_aside).
void watch_stop_signals(http::Server& server) {
  if (platform::wait_any_signal_event(STOP_SIGNALS, {}) == 0) return;
  updater::process_updater().stop();
  server.request_stop();
  if (int second = platform::wait_any_signal_event(STOP_SIGNALS, {}); second != 0) platform::end_by_signal(second);
}

}  // namespace

const std::vector<Route>& route_table() { return ROUTES; }

http::Router make_router(std::shared_ptr<const AppData> app) {
  http::Router router;
  router.check_first([app](http::Request& request) {
    return check_request(request, route_path(request.path), app->guard_token);
  });
  for (const Route& route : ROUTES) {
    http::RouteOptions options{.body_limit = WIRE_BODY_LIMIT, .body_as_sent = true};
    if (route.reads_json) {
      options.prepare = [&route](http::Request& request) -> std::optional<http::Response> {
        if (!taken_route(route, request).reads_json) return std::nullopt;
        return prepare_json_body(request, request.body_too_large);
      };
    }
    http::Handler handler = [&route, app](const http::Request& request, const http::RouteParams&) {
      return answer(route, *app, request);
    };
    if (route.path == ANY_PATH)
      router.otherwise(std::move(handler), std::move(options));
    else
      router.add(std::string(route.method), std::string(route.path), std::move(handler), std::move(options));
  }
  return router;
}

http::Response serve_index(const http::Request& request, const AuthToken& token) {
  auto query = read_query(request.raw_query, {"token"});
  if (!query) return std::move(query.error());
  auto given = query->find("token");
  if (given == query->end()) {
    auto page = LumenpaneAssets::get("index.html");
    if (!page) return bare_text(404, "index.html not found");
    http::Response res = bare_text(200, std::string(page->content));
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    return res;
  }
  if (!constant_time_eq(given->second, token.token)) return bare_text(401, "Unauthorized");
  http::Response res = http::Response::empty(302);
  res.headers.set("Location", "/");
  res.headers.set("Set-Cookie", fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", SESSION_COOKIE, token.token));
  return res;
}

http::Response handshake(const http::Request& request, const AuthToken& token, std::uint16_t port) {
  auto query = read_query(request.raw_query, {"nonce"});
  if (!query) return std::move(query.error());
  auto nonce = query->find("nonce");
  if (nonce == query->end()) return missing_query_field("nonce");
  const std::string& text = nonce->second;
  bool valid = text.size() >= 32 && text.size() <= 128 && std::all_of(text.begin(), text.end(), is_hex_digit);
  if (!valid) return bare_text(400, "Invalid nonce");
  http::Response res = bare_text(200, handshake_proof(token.token, text, port));
  res.headers.set("Content-Type", "text/plain");
  return res;
}

std::string port_file_path() {
  std::string dir;
  if (const char* temp = std::getenv("TEMP"); temp != nullptr && *temp != '\0' && is_valid_utf8(temp)) {
    dir = temp;
  } else {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty()) dir = ".";
  }
  if (!dir.ends_with('/')) dir += '/';
  return dir + std::string(PORT_FILE_NAME);
}

Status start_server(std::uint16_t port, const std::string& database_url, const std::string& config_path,
                    const std::string& home_directory, const std::optional<std::string>& token_file) {
  auto loaded = load_auth_token(token_file);
  if (!loaded) return std::unexpected(loaded.error());
  auto app = std::make_shared<AppData>();
  app->auth_token = AuthToken{loaded->token};
  app->guard_token = loaded->token;

  auto pool = open_database(database_url);
  if (!pool) {
    say(stderr, fmt::format("Failed to connect to database '{}': {}", database_url, pool.error().message));
    std::exit(1);
  }
  app->pool = std::move(*pool);

  const std::string listen_address = fmt::format("127.0.0.1:{}", port);
  const std::string port_file = port_file_path();
  std::error_code ignored;
  std::filesystem::remove(port_file, ignored);
  say(stdout, fmt::format("Starting Orvane Center Utility server on http://{}", listen_address));
  app->config_paths = handlers::ConfigPaths{config_path, home_directory};

  // Connections are bounded by the server's cap, not by the default descriptor limit.
  if (auto raised = platform::raise_descriptor_limit(); !raised)
    say(stderr, "Cannot raise the open-file limit: " + raised.error().message);
  http::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = port;
  options.notice_client_gone = true;
  // A request without Host is the guard's to refuse (403).
  options.refuse_missing_host = false;
  auto server = std::make_unique<http::Server>(make_router(app), options);
  if (auto listening = listen_for_stop_signals(); !listening) return listening;
  if (auto bound = server->bind(); !bound) return bound;
  try {
    // The server is never destroyed once it serves (see below): the watcher may keep it.
    std::thread(watch_stop_signals, std::ref(*server)).detach();
  } catch (const std::system_error& e) {
    return fail(fmt::format("failed to start the signal watcher: {}", e.what()));
  }
  // Set before the workers start; read-only from then on.
  app->port = server->port() != 0 ? server->port() : port;

  if (auto written = write_port_file(port_file, app->port); !written) {
    say(stderr, fmt::format("Warning: failed to write port file '{}': {}", port_file, written.error().message));
  } else {
    say(stdout, fmt::format("Port file written: {} (port {})", port_file, app->port));
  }
  if (loaded->generated) say(stdout, fmt::format("Open http://127.0.0.1:{}/?token={}", app->port, loaded->token));

  server->serve();
  server->wait();
  // Work on threads of its own (a transfer, a child program) resumes on the
  // server's event loop when it ends, also after the stop: the server is
  // left in place, and the process ends right after (run_serve).
  (void)server.release();
  return {};
}

void run_serve(const std::optional<std::string>& token_file, const config::UtilityConfig& config,
               std::uint16_t port) {
  auto done = start_server(port, config.database_url(), config.config_path, config.home_directory, token_file);
  if (!done) {
    say(stderr, fmt::format("Server error: {}", done.error().message));
    std::exit(1);
  }
  // A check or download under way was given up with the stop; an installer
  // already running has set the program aside: it ends (and the program is
  // put back if need be) before the process does. Other work still on threads
  // of its own is dropped with the process.
  updater::process_updater().stop_and_wait();
  handlers::exit_process_now(0);
}

}  // namespace orvane::utility::api_server
