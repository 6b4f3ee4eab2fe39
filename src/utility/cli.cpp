/*
 * Parses the command line with CLI11 into a Cli record, answers help requests and parse errors
 * itself, and then runs one mode: the update check, the update install, the headless server, or
 * the desktop window for anything else. The updater's set-aside programs are removed before any
 * mode runs. The serve mode stops at once when its port already answers, may start a detached
 * thread that ends the process once the parent process is gone, loads the configuration and hands
 * over to the API server, which ends the process itself.
 */
#include "utility/cli.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/process_alive.h"
#include "utility/api_server.h"
#include "utility/config.h"
#include "utility/fatal.h"
#include "utility/gui.h"
#include "utility/updater.h"

namespace orvane::utility {

namespace {

constexpr const char* PROGRAM_NAME = "orvane-utility";
constexpr const char* ABOUT = "Orvane Center Portal Utility \u2014 Database setup and daemon management";
constexpr auto PARENT_CHECK_INTERVAL = std::chrono::seconds(2);

// What the command line asked for.
struct Cli {
  std::string config;
  std::string username;
  std::string ips;
  bool yes = false;
  // 0 asks for any free port; the API server then reads back the port it actually bound.
  std::uint16_t port = 0;
  // Set only when --parent-pid was given, so a pid of 0 still counts as given.
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> token_file;
  std::string command;  // the subcommand's name; empty for none
};

// Whether something accepts a TCP connection on 127.0.0.1:<port> (a plain
// blocking connect, closed again at once).
bool port_accepts_connections(std::uint16_t port) {
  // SOCK_CLOEXEC keeps this descriptor from being inherited by any program this process later
  // runs.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Nothing listening makes connect fail, so a free port reads as false.
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

int serve(const Cli& cli) {
  // A port that already answers ends serve with exit code 0 after the message, not with an error
  // code.
  if (port_accepts_connections(cli.port)) {
    std::fprintf(stderr, "Port %u is already in use \u2014 another server instance may be running.\n", cli.port);
    return 0;
  }
  if (cli.parent_pid) {
    try {
      // Started before the configuration is read, so the process follows its parent even while it
      // is still starting; the thread is detached because it ends the process itself and is never
      // joined.
      std::thread(watch_parent_process, *cli.parent_pid).detach();
    } catch (const std::system_error& e) {
      fatal_error(fmt::format("failed to start the parent watcher: {}", e.what()));
    }
  }
  auto config = config::load_config(cli.config);
  if (!config) {
    std::fprintf(stderr, "Error: %s\n", config.error().message.c_str());
    return 1;
  }
  // run_serve is [[noreturn]]: it ends the process itself.
  api_server::run_serve(cli.token_file, *config, cli.port);
  return 0;
}

// Reads decimal digits (an optional leading "+", as unsigned numbers are
// written) no larger than `max`; hexadecimal, octal and blanks are refused.
std::optional<std::uint64_t> read_decimal(std::string_view text, std::uint64_t max) {
  // std::from_chars does not accept a leading '+' for unsigned numbers, so it is stripped first:
  // "+8080" reads as 8080.
  if (text.starts_with('+')) text.remove_prefix(1);
  // The digit check refuses "-1", " 80", "0x50" and the empty text before from_chars sees them.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits past 64 bits give result_out_of_range; within range, "65536" with max 65535 fails the
  // max test.
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// A validator for an unsigned option of at most `max`.
CLI::Validator unsigned_up_to(std::uint64_t max) {
  return CLI::Validator(
      [max](std::string& value) {
        // CLI11 takes an empty message as acceptance and any other text as the error it reports.
        return read_decimal(value, max) ? std::string() : "not an integer from 0 to " + std::to_string(max);
      },
      "");
}

// The usage line of the command that failed to parse (the subcommand's when one was chosen).
std::string usage_of(const CLI::App& app) {
  CLI::Formatter formatter;
  const CLI::App* failed = &app;
  std::string name = app.get_name();
  auto chosen = app.get_subcommands();
  // require_subcommand(0, 1) allows at most one, so the first chosen is the one that failed, e.g.
  // usage "orvane-utility serve".
  if (!chosen.empty()) {
    failed = chosen.front();
    name += " " + failed->get_name();
  }
  return formatter.make_usage(failed, name);
}

}  // namespace

void watch_parent_process(std::uint32_t pid) {
  for (;;) {
    // The first check comes one interval (2 s) after the thread starts.
    std::this_thread::sleep_for(PARENT_CHECK_INTERVAL);
    if (!platform::process_exists(pid)) {
      std::fprintf(stderr, "Parent process %u exited, shutting down server.\n", pid);
      std::fflush(stderr);
      // A check or download under way is given up; an installer already
      // running has set the program aside: let it end (and the program be
      // restored if need be) before leaving.
      updater::process_updater().stop_and_wait();
      // std::_Exit skips atexit handlers and static destructors, so nothing still used by the
      // server threads is torn down under them.
      std::_Exit(0);
    }
  }
}

int run_main(int argc, char** argv) {
  Cli cli;
  cli.config = config::default_config_path();
  // argv[0] can be missing when argc is 0; the empty name then falls back to PROGRAM_NAME.
  std::string invoked = argc > 0 && argv[0] != nullptr ? std::filesystem::path(argv[0]).filename().string() : "";

  CLI::App app{ABOUT, invoked.empty() ? PROGRAM_NAME : invoked};
  app.require_subcommand(0, 1);
  app.add_option("--config", cli.config, "Path to orvane.yaml config file")->type_name("CONFIG")->capture_default_str();

  auto* init_admin = app.add_subcommand("init-admin", "Initialize the database with the first admin user");
  init_admin->add_option("--username", cli.username, "Admin login ID")->type_name("USERNAME")->required();
  app.add_subcommand("status", "Show daemon status");
  app.add_subcommand("start", "Start the daemon");
  app.add_subcommand("stop", "Stop the daemon");
  app.add_subcommand("update-check", "Ask the Orvane update server whether a newer version is available");
  auto* update_apply = app.add_subcommand("update-apply", "Download, verify and install the latest version");
  // With override disabled, "--yes=false" is a parse error rather than a way to unset the flag.
  update_apply->add_flag("--yes", cli.yes, "Install without asking for confirmation")->disable_flag_override();
  auto* serve_cmd = app.add_subcommand("serve", "Start the web UI server (headless, for remote access)");
  // Kept as text and checked by unsigned_up_to rather than parsed by CLI11, so "+80" is accepted
  // and "0x50" refused; it is converted after parsing.
  std::string port = "0";
  serve_cmd->add_option("--port", port, "Port to listen on (0 = auto-assign a free port)")
      ->type_name("PORT")
      ->check(unsigned_up_to(UINT16_MAX))
      ->capture_default_str();
  std::string parent_pid;
  // The option pointer is kept so that count() can tell an absent option from one that was given.
  auto* parent_opt =
      serve_cmd->add_option("--parent-pid", parent_pid, "PID of the parent GUI process; server exits when this PID dies")
          ->type_name("PARENT_PID")
          ->check(unsigned_up_to(UINT32_MAX));
  std::string token_file;
  auto* token_opt = serve_cmd
                        ->add_option("--token-file", token_file,
                                     "File holding the UI session token (written by the GUI, deleted once read). If "
                                     "omitted, a token is generated and the URL to open is printed")
                        ->type_name("TOKEN_FILE");
  app.add_subcommand("allowed-ips-show", "Show the current /auth/login source IP allowlist");
  auto* allowed_ips_set = app.add_subcommand("allowed-ips-set", "Replace the /auth/login source IP allowlist");
  allowed_ips_set->add_option("--ips", cli.ips, "IPs or CIDRs (comma-separated). Pass an empty string to allow all")
      ->type_name("IPS")
      ->required();
  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand");
  std::string help_topic;
  help->add_option("subcommand", help_topic, "The subcommand whose help to print")->type_name("SUBCOMMAND");

  try {
    // Parse errors, including a second subcommand or a missing required option, end with exit code
    // 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "error: %s\n\n%s\nFor more information, try '--help'.\n", e.what(), usage_of(app).c_str());
    return 2;
  }

  if (help->parsed()) {
    if (help_topic.empty()) {
      // app.help() would describe the chosen subcommand, "help" itself.
      std::fputs(app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal).c_str(), stdout);
      return 0;
    }
    // An empty filter lists every declared subcommand, which is matched by name; an unknown name
    // ends with exit code 2.
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (sub->get_name() == help_topic) {
        std::fputs(sub->help(app.get_name()).c_str(), stdout);
        return 0;
      }
    }
    std::fprintf(stderr, "error: unrecognized subcommand '%s'\n\nFor more information, try '--help'.\n",
                 help_topic.c_str());
    return 2;
  }

  // The validator has already accepted this text (the default "0" included), so read_decimal
  // yields a value here and it fits the narrower type.
  cli.port = static_cast<std::uint16_t>(*read_decimal(port, UINT16_MAX));
  if (parent_opt->count() > 0) cli.parent_pid = static_cast<std::uint32_t>(*read_decimal(parent_pid, UINT32_MAX));
  if (token_opt->count() > 0) cli.token_file = token_file;
  auto chosen = app.get_subcommands();
  if (!chosen.empty()) cli.command = chosen.front()->get_name();

  // Runs for every mode, but only after help and parse errors have returned.
  updater::remove_set_aside_programs();

  if (cli.command == "update-check") return updater::run_update_check();
  if (cli.command == "update-apply") return updater::update_apply(cli.yes);
  if (cli.command == "serve") return serve(cli);
  // No subcommand and the seven window subcommands all open the desktop window.
  return gui::launch(cli.config);
}

}  // namespace orvane::utility
