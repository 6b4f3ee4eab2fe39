// Drives the management utility program of the build in integration tests: a
// local installation to run it against, and a client of its `serve` mode.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/http_client.h"
#include "common/http_types.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/register_db.h"

namespace orvane::test {

inline const std::filesystem::path PROGRAM = binary_dir() / "src/utility/orvane_center_utility";
inline const std::string PORT_FILE = "orvane-utility.port";

inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A local installation: the shared configuration and the register database in a
// temporary home, a directory for TEMP (the port file) and one for token files.
struct Installation {
  TempDir home;
  TempDir temp;
  std::filesystem::path config = home / "orvane-center.yaml";
  std::filesystem::path database = home / "orvane-center.db";
  std::filesystem::path port_file = temp / PORT_FILE;

  // The program run; the build's own unless a test runs a copy.
  std::filesystem::path program = PROGRAM;

  Installation() {
    create_register_database(database);
    std::string text = read_file(source_dir() / "install/orvane-center.yaml.in");
    write_file(config, replace_all(text, "@HOME@", home.path().string()));
  }

  std::filesystem::path token_file(const std::string& token) const {
    std::filesystem::path path = temp / "orvane-utility-test.token";
    write_file(path, token);
    return path;
  }

  std::unique_ptr<Process> run(std::vector<std::string> args,
                               std::map<std::string, std::optional<std::string>> env = {}) const {
    env.emplace("TEMP", temp.path().string());
    return std::make_unique<Process>(
        ProcessOptions{.program = program, .args = std::move(args), .env = std::move(env), .working_dir = home.path()});
  }

  std::unique_ptr<Process> serve(std::vector<std::string> extra = {},
                                 std::map<std::string, std::optional<std::string>> env = {}) const {
    std::vector<std::string> args = {"--config", config.string(), "serve", "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(std::move(args), std::move(env));
  }
};

// Waits for the "Port file written" line; the port it names.
inline std::optional<std::uint16_t> wait_serving(Process& p) {
  static const std::regex PORT_LINE(R"(Port file written: .* \(port (\d+)\)\n)");
  std::optional<std::uint16_t> port;
  wait_until(
      [&] {
        std::smatch m;
        std::string out = p.stdout_text();
        if (std::regex_search(out, m, PORT_LINE)) port = static_cast<std::uint16_t>(std::stoi(m[1]));
        return port.has_value() || !p.running();
      },
      std::chrono::seconds(20));
  return port;
}

struct Client {
  std::uint16_t port;
  std::string cookie{};

  http::ClientResponse get(const std::string& target, http::HeaderList headers = {}) const {
    return call("GET", target, std::move(headers));
  }
  http::ClientResponse call(const std::string& method, const std::string& target, http::HeaderList headers = {},
                            std::string body = {}) const {
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    auto reply = http::send({.method = method,
                             .url = "http://127.0.0.1:" + std::to_string(port) + target,
                             .headers = std::move(headers),
                             .body = std::move(body),
                             .timeout = std::chrono::seconds(10)});
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? *reply : http::ClientResponse{};
  }
};

inline std::optional<std::string> header(const http::ClientResponse& res, std::string_view name) {
  for (const auto& [n, v] : res.headers)
    if (http::iequals(n, name)) return v;
  return std::nullopt;
}

}  // namespace orvane::test
