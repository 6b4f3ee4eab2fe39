/*
 * Turns the argument list into one of four commands and, for a run, takes the configuration file
 * through a fixed sequence: read and parse it, derive the database, certificate and listen
 * addresses, load the session verification key from the certificate, open the certificate-auth
 * database pool, build the application state, then bind and serve on the loopback interface. Each
 * failed step before the bind prints its reason and ends start-up with a non-zero code. Only
 * raising the descriptor limit and shipping the start record may fail without stopping it.
 * run_gatehouse does the dispatch, and run_server owns every resource until the server stops.
 */
#include "Gatehouse/startup.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "Gatehouse/access_log.h"
#include "Gatehouse/app.h"
#include "Gatehouse/certificate_manager.h"
#include "common/console.h"
#include "common/file_read.h"
#include "common/http_client.h"
#include "common/shared_config.h"
#include "platform/descriptor_limit.h"

namespace orvane::gatehouse {

// A later pair overrides an earlier one, so {"--config","a.yaml","--config","b.yaml"} gives
// RunCommand{"b.yaml"}; a trailing "--config" with no value is skipped, so {"--config"} alone
// gives UsageError.
Command scan_command_line(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "init") return InitCommand{};
  if (!args.empty() && args[0] == "version") return VersionCommand{};
  std::optional<std::string> config;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config" && i + 1 < args.size()) {
      config = args[i + 1];
      ++i;
    }
  }
  if (!config) return UsageError{};
  return RunCommand{*config};
}

namespace {


int run_server(const std::string& config_path) {
  auto text = config::read_config_text(config_path);
  if (!text) {
    console_error(fmt::format("Failed to read config file '{}': {}", config_path, text.error().message));
    return 1;
  }
  auto config = config::parse_gatehouse_config(*text);
  if (!config) {
    console_error(fmt::format("Failed to parse config file '{}': {}", config_path, config.error().message));
    return 1;
  }

  // Relative paths are joined to the home directory as text.
  const std::string& home = config->Directory.HomeDirectory;
  const std::string database_address = "sqlite:" + home + "/" + config->Gatehouse.DatabaseFilePath;
  const std::string certificate_path = home + "/" + config->Frontend.ServerCertificatePath;
  const std::string listen_address = fmt::format("127.0.0.1:{}", config->Backend.GatehousePortNumber);

  auto access_log =
      std::make_shared<LogStoreShipper>(fmt::format("http://127.0.0.1:{}", config->Backend.LogStoragePortNumber));

  auto certificate = read_whole_file(certificate_path);
  if (!certificate) {
    console_error(fmt::format("Failed to read certificate '{}': {}", certificate_path, certificate.error().message));
    return 1;
  }
  auto session_key = load_verification_key(*certificate);
  if (!session_key) {
    console_error(session_key.error().message);
    return 1;
  }

  auto cert_auth_pool = db::Pool::open(database_address);
  if (!cert_auth_pool) {
    console_error(fmt::format("Failed to connect to DB for cert auth: {}", cert_auth_pool.error().message));
    return 1;
  }

  // The pool is moved in, so the state owns the certificate-auth connection from here on; the same
  // shipper is also used for the start record below.
  auto state = make_app_state({.database_address = database_address,
                                .config_path = config_path,
                                .session_key = *session_key,
                                .cert_auth_pool = std::move(*cert_auth_pool),
                                .access_log = access_log,
                                .oauth = std::nullopt});
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().message.c_str());
    return AUTHORITY_STARTUP_EXIT_CODE;
  }

  console_info(fmt::format("preparing listen_address_port = {}", listen_address));

  // Connections are bounded by the server's cap, not by the default descriptor limit.
  if (auto raised = platform::raise_descriptor_limit(); !raised)
    console_error("Cannot raise the open-file limit: " + raised.error().message);

  http::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = config->Backend.GatehousePortNumber;
  options.allow_any_origin = true;
  http::Server server(build_router(*state), options);
  server.stop_on_signals();
  // Connections queue from the bind on (the supervisor's readiness check
  // succeeds), but none is answered before the start record is shipped.
  if (auto bound = server.bind(); !bound) {
    std::fprintf(stderr, "Error: %s\n", bound.error().message.c_str());
    return 1;
  }

  // run_blocking waits for the shipment, so the start record is sent before serve answers any
  // queued connection; a failed shipment is only reported.
  if (auto shipped = http::run_blocking(access_log->log("INFO", "", "API started")); !shipped)
    console_error(shipped.error().message);
  console_info(fmt::format("Running Gatehouse on {}", listen_address));
  server.serve();
  server.wait();
  return 0;
}

}  // namespace

int run_gatehouse(const std::vector<std::string>& args) {
  Command command = scan_command_line(args);
  if (std::holds_alternative<InitCommand>(command)) {
    console_info("CA certificate initialized.");
    return 0;
  }
  if (std::holds_alternative<VersionCommand>(command)) {
    console_info(VERSION_LINE);
    return 0;
  }
  if (std::holds_alternative<UsageError>(command)) {
    console_error(USAGE_LINE);
    return 1;
  }
  // The other three alternatives have all returned above, so the variant holds RunCommand here.
  return run_server(std::get<RunCommand>(command).config_path);
}

}  // namespace orvane::gatehouse
