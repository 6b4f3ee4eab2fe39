// Stand-in for the authentication server's token endpoint.
//
//   fake_auth_server [--port N] [--record FILE] [--no-refresh] [--status CODE]
//                    [--error-body] [--silent]
//
// Listens on 127.0.0.1 (port 8083 by default, 0 picks a free one) and prints
// "listening on 127.0.0.1:<port>" once ready. POST /auth/v1/oidc/token answers
// a token response; every request received there is appended to the record file
// as one JSON line {"method","target","headers","body"} before it is answered.
//   --no-refresh  the token response carries no refresh_token
//   --status N    answer with status N (the body stays as chosen below)
//   --error-body  answer {"error":"invalid_grant","error_description":...}
//   --silent      read requests but never answer (the connection stays open)
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Options {
  unsigned short port = 8083;
  std::string record;
  bool no_refresh = false;
  unsigned status = 200;
  bool error_body = false;
  bool silent = false;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--port") {
      const char* v = next();
      if (!v) return false;
      o.port = static_cast<unsigned short>(std::atoi(v));
    } else if (a == "--record") {
      const char* v = next();
      if (!v) return false;
      o.record = v;
    } else if (a == "--status") {
      const char* v = next();
      if (!v) return false;
      o.status = static_cast<unsigned>(std::atoi(v));
    } else if (a == "--no-refresh") {
      o.no_refresh = true;
    } else if (a == "--error-body") {
      o.error_body = true;
    } else if (a == "--silent") {
      o.silent = true;
    } else {
      return false;
    }
  }
  return true;
}

void record(const Options& o, const http::request<http::string_body>& req) {
  if (o.record.empty()) return;
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& field : req) headers[std::string(field.name_string())] = std::string(field.value());
  nlohmann::json line = {{"method", std::string(req.method_string())},
                         {"target", std::string(req.target())},
                         {"headers", headers},
                         {"body", req.body()}};
  std::ofstream out(o.record, std::ios::app);
  out << line.dump() << "\n";
}

std::string token_body(const Options& o) {
  if (o.error_body) {
    return nlohmann::json{{"error", "invalid_grant"}, {"error_description", "authorization code is not valid"}}
        .dump();
  }
  nlohmann::json body = {{"access_token", "fake-access-token"},
                         {"token_type", "Bearer"},
                         {"expires_in", 3600},
                         {"scope", "openid email profile"}};
  if (!o.no_refresh) body["refresh_token"] = "fake-refresh-token";
  return body.dump();
}

void serve(const Options& o, tcp::socket socket) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  while (true) {
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    bool token_route = req.target() == "/auth/v1/oidc/token";
    if (token_route && req.method() == http::verb::post) record(o, req);
    if (o.silent) continue;
    http::response<http::string_body> res;
    res.version(11);
    res.keep_alive(req.keep_alive());
    if (token_route && req.method() == http::verb::post) {
      res.result(o.status);
      res.set(http::field::content_type, "application/json");
      res.set(http::field::cache_control, "no-store");
      res.body() = token_body(o);
    } else {
      res.result(http::status::not_found);
    }
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::cerr << "usage: fake_auth_server [--port N] [--record FILE] [--no-refresh] [--status CODE] "
                 "[--error-body] [--silent]\n";
    return 2;
  }
  try {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), o.port});
    std::cout << "listening on 127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;
    while (true) {
      tcp::socket socket = acceptor.accept();
      std::thread(serve, std::cref(o), std::move(socket)).detach();
    }
  } catch (const std::exception& e) {
    std::cerr << "fake_auth_server: " << e.what() << "\n";
    return 1;
  }
}
