#include "common/identifiers.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace orvane {

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The system's random source failing is not recoverable.
    throw std::runtime_error("random source unavailable");
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                b[12], b[13], b[14], b[15]);
  return out;
}

std::string new_entity_id(std::string_view kind) {
  std::string id = new_uuid_v4();
  id += '.';
  id += kind;
  id += '.';
  id += IDENTIFIER_SUFFIX;
  return id;
}

}  // namespace orvane
