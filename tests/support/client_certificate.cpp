/*
 * Builds the client certificate header a test sends: the PEM text base64 encoded, appended to the
 * caller's header list.
 */
#include "support/client_certificate.h"

#include "common/base64.h"

namespace orvane::test {

std::string client_certificate_value(std::string_view pem) { return base64_encode(pem); }

http::HeaderList with_client_certificate(std::string_view pem, http::HeaderList headers) {
  headers.emplace_back(CLIENT_CERTIFICATE_HEADER, client_certificate_value(pem));
  return headers;
}

}  // namespace orvane::test
