// Stand-in for the vendor's update server: an HTTPS server on 127.0.0.1 that
// serves the files of a folder, with a test authority of its own.
//
//   fake_update_server --root DIR --ca-file FILE [--host NAME] [--port N]
//                      [--port-file FILE] [--log FILE]
//
// At start it makes a certificate authority and a server certificate for NAME
// (default updates.orvane.test) and writes the authority's certificate to
// --ca-file. GET /a/b answers with the file DIR/a/b (404 when there is none).
// Files beside it change the answer, so a test can set them at any time:
//   DIR/a/b.status   holds a status code: that status with an empty body and
//                    "Location: https://NAME/elsewhere"
//   DIR/a/b.stall    the head announces one byte more than the file, the file
//                    is sent, then nothing more until the client gives up or
//                    the file b.stall is removed (then the connection closes)
//   DIR/a/b.silent   the request is read and never answered (held the same way)
//   DIR/a/b.slow     holds a number of milliseconds: the head is sent at once,
//                    then the file one byte at a time with that pause between bytes
// Each request's path and User-Agent are appended to --log as "path user-agent".
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common/crypto.h"
#include "common/http_server.h"
#include "support/loopback.h"
#include "support/stand_in.h"

namespace {

namespace crypto = orvane::crypto;
namespace fs = std::filesystem;

struct Settings {
  std::string root;
  std::string ca_file;
  std::string host = "updates.orvane.test";
  std::uint16_t port = 0;
  std::string port_file;
  std::string log;
};

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (and
// issued by `issuer`, or by itself when null).
crypto::X509Ptr make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                                 const std::string& alt_name) {
  crypto::X509Ptr cert(X509_new());
  static long serial = 1;
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509_set_pubkey(cert.get(), key);
  bool ok = add_extension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
            add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (issuer == nullptr) {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert.get(), signer, NID_subject_alt_name, ("DNS:" + alt_name).c_str());
  }
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::mutex log_mutex;

void append_log(const Settings& s, const std::string& line) {
  if (s.log.empty()) return;
  std::lock_guard lock(log_mutex);
  std::ofstream(s.log, std::ios::app) << line << "\n";
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool send_all(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 16)));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Blocks until the client closes the connection or `rule` (the sidecar file
// that asked for the hold) is removed; then the connection is closed.
void hold_open(SSL* ssl, const fs::path& rule) {
  pollfd watch{.fd = SSL_get_fd(ssl), .events = POLLIN, .revents = 0};
  while (fs::exists(rule)) {
    if (SSL_pending(ssl) == 0 && ::poll(&watch, 1, 20) <= 0) continue;
    char byte;
    if (SSL_read(ssl, &byte, 1) <= 0) return;
  }
}

std::string header_value(const std::string& head, const std::string& name) {
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      return line.substr(line.find_first_not_of(' ', name.size() + 1));
    }
  }
  return "";
}

void answer(const Settings& s, SSL* ssl) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0 || head.size() > 65536) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  std::istringstream request_line(head.substr(0, head.find("\r\n")));
  std::string method, target;
  request_line >> method >> target;
  const std::string path = target.substr(0, target.find('?'));
  const fs::path file = fs::path(s.root) / std::string_view(path).substr(std::min(path.size(), path.find_first_not_of('/')));
  auto sidecar = [&](const char* suffix) { return fs::path(file.string() + suffix); };
  // The rules are read before the request is logged: a test that sees the
  // request in the log and then removes a rule knows the rule was applied.
  const bool silent = fs::exists(sidecar(".silent"));
  const auto status = read_text(sidecar(".status"));
  const bool stall = fs::exists(sidecar(".stall"));
  const auto pause = read_text(sidecar(".slow"));
  append_log(s, path + " " + header_value(head, "User-Agent"));

  if (path.find("..") != std::string::npos) {
    send_all(ssl, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (silent) {
    hold_open(ssl, sidecar(".silent"));
    return;
  }
  if (status) {
    unsigned code = static_cast<unsigned>(std::stoul(*status));
    send_all(ssl, "HTTP/1.1 " + orvane::http::status_text(code) + "\r\nLocation: https://" + s.host +
                      "/elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  auto body = fs::is_regular_file(file) ? read_text(file) : std::nullopt;
  if (!body) {
    send_all(ssl, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const std::size_t announced = body->size() + (stall ? 1 : 0);
  if (!send_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) +
                         "\r\nConnection: close\r\n\r\n")) {
    return;
  }
  if (pause) {
    const std::chrono::milliseconds gap(std::stoul(*pause));
    for (char byte : *body) {
      std::this_thread::sleep_for(gap);
      if (!send_all(ssl, std::string_view(&byte, 1))) return;
    }
  } else if (!send_all(ssl, *body)) {
    return;
  }
  if (stall) hold_open(ssl, sidecar(".stall"));
}

void serve_connection(const Settings& s, SSL_CTX* ctx, int fd) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    answer(s, ssl);
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  orvane::test::StandInOptions options;
  options.text("--root", s.root);
  options.text("--ca-file", s.ca_file);
  options.text("--host", s.host);
  options.number("--port", s.port);
  options.text("--port-file", s.port_file);
  options.text("--log", s.log);
  if (!options.parse(argc, argv) || s.root.empty() || s.ca_file.empty()) {
    std::cerr << "usage: fake_update_server --root DIR --ca-file FILE [--host NAME] [--port N] [--port-file FILE] "
                 "[--log FILE]\n";
    return 2;
  }

  ::signal(SIGPIPE, SIG_IGN);  // a client that gives up must not end the server
  auto ca_key = crypto::generate_p256_key();
  auto server_key = crypto::generate_p256_key();
  if (!ca_key || !server_key) return 1;
  auto ca = make_certificate(ca_key->get(), "Orvane test update authority", nullptr, ca_key->get(), "");
  if (!ca) return 1;
  auto server = make_certificate(server_key->get(), s.host, ca.get(), ca_key->get(), s.host);
  auto ca_pem = crypto::certificate_pem(ca.get());
  if (!server || !ca_pem) return 1;
  {
    const std::string tmp = s.ca_file + ".tmp";
    std::ofstream(tmp) << *ca_pem;
    fs::rename(tmp, s.ca_file);
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate(ctx, server.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, server_key->get()) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }

  int listener = orvane::test::listen_on_loopback(s.port, 64);
  if (listener < 0) {
    std::perror("listen");
    return 1;
  }
  orvane::test::announce_port(orvane::test::bound_port(listener), s.port_file);
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serve_connection, std::cref(s), ctx, fd).detach();
  }
}
