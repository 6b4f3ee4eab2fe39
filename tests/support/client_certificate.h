// Presenting a client certificate the way the HTTPS front end passes it on
// to the authorization server: the PEM text, standard base64 encoded, in the
// header X-Client-Certificate.
#pragma once

#include <string>
#include <string_view>

#include "common/http_client.h"

namespace orvane::test {

inline constexpr const char* CLIENT_CERTIFICATE_HEADER = "X-Client-Certificate";

// The header value for a certificate's PEM text.
std::string client_certificate_value(std::string_view pem);

// `headers` with the certificate header added.
http::HeaderList with_client_certificate(std::string_view pem, http::HeaderList headers = {});

}  // namespace orvane::test
