#include "Gatehouse/bootstrap_certificates.h"

#include <nlohmann/json.hpp>

namespace orvane::gatehouse {

// CN "Orvane Edge Bootstrap".
const std::string_view EMBEDDED_EDGE_CERTIFICATE =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBPDCB4wIUaTGPoAI2HpKogCYgm0KRBUhVObgwCgYIKoZIzj0EAwIwIDEeMBwG\n"
    "A1UEAwwVT3J2YW5lIEVkZ2UgQm9vdHN0cmFwMCAXDTI2MTIxNzA0MjM1OFoYDzIx\n"
    "MjYxMTIzMDQyMzU4WjAgMR4wHAYDVQQDDBVPcnZhbmUgRWRnZSBCb290c3RyYXAw\n"
    "WTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAASHfhBpGe0kbZJBofKvKWITiGFBOQVR\n"
    "2BaK6/j2Beerl85SIsXHqLgKALOPwYnrOxM0BeI8SMGUfQfMlUEFl74eMAoGCCqG\n"
    "SM49BAMCA0gAMEUCIG0RFufTdDFa0zOvjP29b3gv7MdDiFyBFY1EVhmpLaZTAiEA\n"
    "70y5y0tikIBRHuN/Jw8bIM11CRDjbc87tX6M6FiMtA4=\n"
    "-----END CERTIFICATE-----";

// CN "Orvane End Bootstrap 1".
const std::string_view EMBEDDED_END_CERTIFICATE =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBPjCB5QIUDOca7IKOQSPRHsrXzX50U1RnBAMwCgYIKoZIzj0EAwIwITEfMB0G\n"
    "A1UEAwwWT3J2YW5lIEVuZCBCb290c3RyYXAgMTAgFw0yNjEyMTcwNDI0MTBaGA8y\n"
    "MTI2MTEyMzA0MjQxMFowITEfMB0GA1UEAwwWT3J2YW5lIEVuZCBCb290c3RyYXAg\n"
    "MTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABMpLXyDtbVuB8FMDItnUo+Bt+T2s\n"
    "YxvRsQNV2E/L5ongktAZNRayJcps0WKZB3oZM0FMyKgsYLJ5nQrhlI/N36wwCgYI\n"
    "KoZIzj0EAwIDSAAwRQIhAMhP31n7OE53TMxkrAfqIGbVMmNQPeiglM8LT0vonUwU\n"
    "AiBsmo1BUjX99MzoAfAFjt1s2YRt+fPUKeiKtoLZatE0Rg==\n"
    "-----END CERTIFICATE-----";

std::string pinned_certificates() {
  std::string out(EMBEDDED_EDGE_CERTIFICATE);
  out += '\n';
  out += EMBEDDED_END_CERTIFICATE;
  return out;
}

std::string client_cert_trust_body(std::string_view ca_bundle) {
  // ordered_json keeps the two members in this order.
  nlohmann::ordered_json body;
  body["ca_certificates"] = std::string(ca_bundle);
  body["pinned_certificates"] = pinned_certificates();
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvane::gatehouse
