// The two built-in bootstrap certificates that nodes present before they
// hold a certificate of their own (one for edges, one for ends), and the
// server's published client-certificate trust list.
//
// Both are self-signed P-256 certificates: nine PEM lines separated by "\n",
// with no line end after the last. They are compared by body only; their
// names, validity and signatures are never checked.
#pragma once

#include <string>
#include <string_view>

namespace orvane::gatehouse {

extern const std::string_view EMBEDDED_EDGE_CERTIFICATE;  // 488 characters
extern const std::string_view EMBEDDED_END_CERTIFICATE;   // 492 characters

// The edge certificate, "\n", the end certificate.
std::string pinned_certificates();

// The body of GET /internal/client-cert-trust: compact JSON
// {"ca_certificates": ca_bundle, "pinned_certificates": pinned_certificates()}.
std::string client_cert_trust_body(std::string_view ca_bundle);

}  // namespace orvane::gatehouse
