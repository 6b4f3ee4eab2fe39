// Handler tests of the node routes: the in-process server of
// gatehouse_fixture.h plus registration with the bootstrap certificates and
// the enrollment code, requests that present a certificate, and ends made
// with their issued client certificates.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "Gatehouse/bootstrap_certificates.h"
#include "Gatehouse/certificate_manager.h"
#include "common/crypto.h"
#include "common/identifiers.h"
#include "support/client_certificate.h"
#include "support/gatehouse_fixture.h"

namespace orvane::gatehouse::testing {

// A registered node: its identifier and the PEM of its issued certificate.
struct Node {
  std::string id;
  std::string certificate;
};

class NodeServer : public GatehouseServer {
 protected:
  static std::string console_edge_token() { return token({"console-access", "edge-operation"}); }

  std::string code() { return state_->protection_codes->current_code().value(); }

  // A request that presents `certificate` as the front end passes it on.
  http::ClientResponse as_node(const std::string& method, const std::string& target, std::string_view certificate,
                               std::string body = {}, http::HeaderList headers = {}) {
    return call(method, target, "", test::with_client_certificate(certificate, std::move(headers)), std::move(body));
  }

  // POST /registration/edge with `certificate` and, when `with_code`, the enrollment code.
  http::ClientResponse register_edge(const nlohmann::json& body,
                                     std::string_view certificate = EMBEDDED_EDGE_CERTIFICATE, bool with_code = true) {
    http::HeaderList headers = {{"Content-Type", "application/json"}};
    if (with_code) headers.emplace_back("X-Protection-Code", code());
    return as_node("POST", "/registration/edge", certificate, body.dump(), std::move(headers));
  }

  // A registered edge named `name` (201 expected).
  Node enrol_edge(const std::string& name) {
    auto reply = register_edge({{"edge_name", name}});
    EXPECT_EQ(reply.status, 201u) << reply.body;
    if (reply.status != 201) return {};
    auto body = nlohmann::json::parse(reply.body);
    return {body.at("edge").at("uuid"), body.at("certificate")};
  }

  // An end row named `name` (null: no name) with a client certificate issued and stored for it.
  Node make_end(const std::optional<std::string>& name) {
    End end;
    end.uuid = new_entity_id("end").value();
    end.end_name = name;
    end.revoked = false;
    end.created_at = now_utc();
    EXPECT_TRUE(insert(pool(), "end", end));
    auto issued = issue_certificate(CertificateKind::Client, state_->gatehouse->current_authority, *end.uuid,
                                    SERVER_ACCOUNT, std::nullopt);
    EXPECT_TRUE(issued) << issued.error().message;
    if (!issued) return {};
    EXPECT_TRUE(store_certificate(pool(), *issued));
    return {*end.uuid, issued->certificate.certificate};
  }

  std::int64_t count(const std::string& sql) {
    auto row = pool().query_optional(sql);
    EXPECT_TRUE(row && *row) << sql;
    if (!row || !*row) return -1;
    return std::get<std::int64_t>((*row)->values().at(0));
  }

  void exec(const std::string& sql) {
    auto done = pool().execute(sql);
    EXPECT_TRUE(done) << sql << ": " << (done ? "" : done.error().message);
  }

  // Whether `certificate_pem` is signed by the first certificate of `ca_bundle`.
  static bool signed_by(const std::string& certificate_pem, const std::string& ca_bundle) {
    auto cert = crypto::read_certificate_pem(certificate_pem);
    auto ca = crypto::read_certificate_pem(ca_bundle);
    if (!cert || !ca) return false;
    return X509_verify(cert->get(), X509_get0_pubkey(ca->get())) == 1;
  }
};

}  // namespace orvane::gatehouse::testing
