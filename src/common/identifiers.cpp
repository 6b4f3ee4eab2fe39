/*
 * Builds a random version-4 UUID from 16 random bytes, entity identifiers by suffixing that UUID,
 * and password hashes over the identifier's bytes followed by the password's.
 */
#include "common/identifiers.h"

#include "common/crypto.h"

namespace orvane {

Result<std::string> new_uuid_v4() {
  auto bytes = crypto::random_bytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  std::string& b = *bytes;
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string text = crypto::to_hex(b);
  // Inserting at ascending positions shifts the later ones, which turns 32 hex digits into
  // 8-4-4-4-12 groups.
  for (std::size_t at : {8u, 13u, 18u, 23u}) text.insert(at, 1, '-');
  return text;
}

Result<std::string> new_entity_id(std::string_view kind) {
  auto id = new_uuid_v4();
  if (!id) return id;
  *id += '.';
  *id += kind;
  *id += '.';
  *id += IDENTIFIER_SUFFIX;
  return id;
}

std::string password_hash(std::string_view identifier, std::string_view password) {
  std::string input(identifier);
  input += password;
  return crypto::sha256_hex(input);
}

}  // namespace orvane
