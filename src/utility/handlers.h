// The local API's handlers and their records: status and initial setup,
// service control, server settings, licence, version and user manual.
//
// Each handler returns the whole answer: at once, or as a coroutine when it
// waits (for the database or the service query), so the request's worker
// serves others meanwhile. It takes the request only when it reads the body,
// and the application data it uses (the database pool, the configuration
// paths) as arguments; both must outlive an awaited handler. Handlers keep no
// state between requests: files are read anew on every call.
//
// Action routes answer SuccessResponse {"success":true,"message"} or
// ErrorResponse {"success":false,"error"}; bodies that cannot be read as the
// route's record are answered 400 with a plain-text reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_types.h"
#include "common/record_fields.h"
#include "common/sqlite_pool.h"
#include "common/strict_json.h"

namespace orvane::utility::handlers {

// The program's own version, the one the updater compares releases with.
inline constexpr std::string_view UTILITY_VERSION = "1.2.1";

// Application data: where the shared configuration file and the home directory are.
struct ConfigPaths {
  std::string config_path;     // as given with --config
  std::string home_directory;  // HomeDirectory of section Directory
};

// ---- Common answer bodies.

struct SuccessResponse {
  bool success = true;
  std::string message;
  nlohmann::ordered_json to_json() const;
};

struct ErrorResponse {
  bool success = false;
  std::string error;
  nlohmann::ordered_json to_json() const;
};

// 200 with SuccessResponse{message}.
http::Response success_response(std::string message);
// `status` with ErrorResponse{error}.
http::Response error_response(unsigned status, std::string error);

// Whether a Content-Type value names JSON: a subtype "json" or one ending in
// "+json", whatever the type ("text/json", "application/ld+json"); letter
// case and parameters do not matter.
bool is_json_content_type(std::string_view value);
// The 400 answer to a body without such a content type.
http::Response content_type_error();

// The route's record from the JSON body, or the 400 answer. By default the
// record may also be given as an array of all its fields in order.
template <class R>
std::expected<R, http::Response> read_body(const http::Request& request, strict_json::RecordForm form = {}) {
  auto type = request.headers.get("Content-Type");
  if (!type || !is_json_content_type(*type)) return std::unexpected(content_type_error());
  auto record = strict_json::read_record<R>(request.body, form);
  if (!record) return std::unexpected(http::json_error_response(record.error().text()));
  return std::move(*record);
}

// ---- Status and initial setup.

struct StatusResponse {
  bool needs_setup = false;
  std::string daemon_status;
  std::string daemon_detail;
  nlohmann::ordered_json to_json() const;
};

struct InitAdminRequest {
  std::string login_id;
  std::string password;
};
constexpr auto describe_record(std::type_identity<InitAdminRequest>) {
  using R = InitAdminRequest;
  return description("InitAdminRequest",
                     std::make_tuple(field("login_id", &R::login_id), field("password", &R::password)));
}

// Asked between the steps of a handler's work: true when nobody will read the
// answer any more (its client has gone), so the rest is not worth doing.
using Abandoned = std::function<bool()>;
inline bool given_up(const Abandoned& abandoned) { return abandoned && abandoned(); }

// GET /api/status: always 200 StatusResponse. A database error gives
// needs_setup false and is written on standard error. When `abandoned` says so
// after the database was read, the service is not queried and the answer is
// an empty 503. The service status is daemon_control::query_daemon_status.
http::Task<http::Response> get_status(db::Pool& pool, Abandoned abandoned = {});

// POST /api/init-admin with InitAdminRequest (also as a two-element array).
// 200 "Admin user created successfully"; 400 "Login ID must be at least 4
// characters" (under 4 UTF-8 bytes), "Password must be at least 8 characters"
// (under 8 bytes), or the failure text of db_init::create_admin_user.
http::Task<http::Response> init_admin(db::Pool& pool, const http::Request& request);

// ---- Service control.

// GET /api/daemon/status: 200 DaemonStatus (daemon_control::query_daemon_status);
// an empty 503 without querying the service when `abandoned` says so.
http::Task<http::Response> daemon_status(Abandoned abandoned = {});
// The service control program holds the thread it runs on: the two controls
// below are run on daemon_control::service_threads().
// POST /api/daemon/start and /api/daemon/stop: 200 with the success text, 500 with the failure text.
http::Response daemon_start();
http::Response daemon_stop();

// How the process ends after a shutdown request.
using ExitProcess = std::function<void(int code)>;
// Ends the process with `code` at once (output buffers flushed, nothing else run).
[[noreturn]] void exit_process_now(int code);
// How long the shutdown route lets its answer go out before the process ends.
inline constexpr std::chrono::milliseconds SHUTDOWN_DELAY{100};
// POST /api/shutdown: 200 "Shutting down"; SHUTDOWN_DELAY later a background
// thread calls exit_process(0).
http::Response shutdown(ExitProcess exit_process = exit_process_now);

// ---- Server settings.

// What the certificate file says; every member absent when it cannot be read.
struct CertInfo {
  std::optional<std::string> cn;
  std::optional<std::vector<std::string>> san;
  std::optional<std::string> valid_from;  // RFC 2822 form, "+0000"
  std::optional<std::string> valid_to;
  std::optional<std::string> algorithm;   // dotted object identifier
};

struct ServerConfigResponse {
  std::uint16_t port = 443;
  bool has_cert = false;
  bool has_key = false;
  std::uint32_t retention_period_days = 90;
  CertInfo cert;
  std::vector<std::string> login_allowed_source_ips;
  // Keys in record order; absent certificate values are left out.
  nlohmann::ordered_json to_json() const;
};

struct SaveServerConfigRequest {
  std::uint16_t port = 0;
  std::string server_cert;
  std::string server_key;
  std::uint32_t retention_period_days = 0;
  std::optional<std::vector<std::string>> login_allowed_source_ips;  // absent: empty list
};
constexpr auto describe_record(std::type_identity<SaveServerConfigRequest>) {
  using R = SaveServerConfigRequest;
  return description("SaveServerConfigRequest",
                     std::make_tuple(field("port", &R::port), field("server_cert", &R::server_cert),
                                     field("server_key", &R::server_key),
                                     field("retention_period_days", &R::retention_period_days),
                                     field("login_allowed_source_ips", &R::login_allowed_source_ips)));
}

// The first PEM block of the file read as an X.509 certificate (its label is
// not checked). Never fails: whatever goes wrong leaves every value absent.
CertInfo parse_cert_info(const std::filesystem::path& path);

// GET /api/server-config: 200 ServerConfigResponse; 500 "Failed to read config: {}"
// or "Failed to parse config: {}".
http::Response get_server_config(const ConfigPaths& paths);

// POST /api/server-config with SaveServerConfigRequest: 400 "Port number must
// be between 1 and 65535" for port 0; 500 with the rewrite's text ("Failed to
// read|parse|serialize|write config: {}"), "Failed to write server_cert.pem: {}"
// or "Failed to write server_key.pem: {}"; else 200 "Server configuration saved
// successfully". Every file is replaced whole (temporary file and rename); the
// key file is left readable by its owner only.
http::Response save_server_config(const ConfigPaths& paths, const http::Request& request);

// ---- Licence, version and user manual.

// The built-in licence agreement, English then Japanese.
extern const std::string_view EULA_TEXT;

// GET /api/eula/status: 200 {"accepted"}: whether `.eula_accepted` exists in the home directory.
http::Response eula_status(const ConfigPaths& paths);
// POST /api/eula/accept: writes the current UTC time (RFC 3339, "+00:00") to
// the marker; 200 "EULA accepted", 500 "Failed to save EULA acceptance: {}".
http::Response eula_accept(const ConfigPaths& paths);
// GET /api/eula/text: 200 {"text"}.
http::Response eula_text();
// GET /api/version: 200 {"utility_version","os","arch"} of this build.
http::Response get_version();

// Where the user manual is looked for: beside the program, then this path
// relative to the working directory.
struct ManualPlaces {
  std::optional<std::filesystem::path> program;  // the running program; nullopt when unknown
  std::filesystem::path fallback = "docs/user_manual.html";
};
// The running program's places.
ManualPlaces default_manual_places();
// The first place that exists, or nullopt.
std::optional<std::filesystem::path> find_manual_path(const ManualPlaces& places = default_manual_places());

// POST /api/manual: 404 "User manual not found"; 500 "Failed to open user
// manual: {}" when the opener cannot be started; else 200 "User manual opened".
http::Response open_manual(const ManualPlaces& places = default_manual_places());

}  // namespace orvane::utility::handlers
