/*
 * Holds the two built-in bootstrap certificates as PEM text. pinned_certificates joins them, and
 * client_cert_trust_body publishes that list beside the caller's CA bundle as one JSON body.
 */
#include "Gatehouse/bootstrap_certificates.h"

#include <nlohmann/json.hpp>

#include "Gatehouse/records.h"

namespace orvane::gatehouse {

// CN "Orvane Edge Bootstrap".
const std::string_view EMBEDDED_EDGE_CERTIFICATE =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBPDCB5KADAgECAhA60Xs2u4JwIa3F5sn3K83DMAoGCCqGSM49BAMCMCAxHjAc\n"
    "BgNVBAMMFU9ydmFuZSBFZGdlIEJvb3RzdHJhcDAgFw0yNjEyMTcwNDI3MTNaGA8y\n"
    "MTI2MTEyMzA0MjcxM1owIDEeMBwGA1UEAwwVT3J2YW5lIEVkZ2UgQm9vdHN0cmFw\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEa/jomkGRVA9uPd0yrrpceb/yJiq8\n"
    "1DetvaNQ22sW3ZZDIteHpcW1SEdTGR9pJhLDTk8GqBBeNsKl7/kd9g6kCzAKBggq\n"
    "hkjOPQQDAgNHADBEAiAVIY3D9/V17wLfwirwGNg522X0e4/4dkjvFT8FWF9ZTQIg\n"
    "WNFn18MezvAf9LizE2ka12nUZlQWIuEQwOjmxQVfRio=\n"
    "-----END CERTIFICATE-----";

// CN "Orvane End Bootstrap CN".
const std::string_view EMBEDDED_END_CERTIFICATE =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBQDCB6KADAgECAhARdAR5cyU1RQ7B4aBuBYPnMAoGCCqGSM49BAMCMCIxIDAe\n"
    "BgNVBAMMF09ydmFuZSBFbmQgQm9vdHN0cmFwIENOMCAXDTI2MTIxNzA0MjcxNloY\n"
    "DzIxMjYxMTIzMDQyNzE2WjAiMSAwHgYDVQQDDBdPcnZhbmUgRW5kIEJvb3RzdHJh\n"
    "cCBDTjBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABNBtNwlVA9Z44Bsp2+KqOhFQ\n"
    "XXj1ef3XZ/suPedyLjRuB0KVocnFkIJw5Ntpk56HiMSOvTfayL6jrR5fj4J/+lUw\n"
    "CgYIKoZIzj0EAwIDRwAwRAIgQSPtyy9ClQ4O6lWSU3wz+QjNXeeT9sBj+GfjcfHq\n"
    "mXACIAaT2fcuBvD4zwFzR/OdwRU57IIh92Hg4x6gLUqWLmat\n"
    "-----END CERTIFICATE-----";

std::string pinned_certificates() {
  std::string out(EMBEDDED_EDGE_CERTIFICATE);
  // Neither constant ends in a line break, so this newline keeps the last PEM line of the first
  // apart from the header line of the second.
  out += '\n';
  out += EMBEDDED_END_CERTIFICATE;
  return out;
}

std::string client_cert_trust_body(std::string_view ca_bundle) {
  // ordered_json keeps the two members in this order.
  nlohmann::ordered_json body;
  // The bundle goes in unchanged; an empty bundle still yields the member, holding an empty
  // string.
  body["ca_certificates"] = std::string(ca_bundle);
  // Built anew on every call from the two constants, so the list is the same each time.
  body["pinned_certificates"] = pinned_certificates();
  return dump(body);
}

}  // namespace orvane::gatehouse
