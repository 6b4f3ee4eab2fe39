/*
 * Compact JSON output that replaces invalid UTF-8 instead of throwing.
 */
#include "Gatehouse/record_json.h"

namespace orvane::gatehouse {

std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orvane::gatehouse
