/*
 * Builds the 400 answer bodies for request fields. Each check returns an InputError for its first
 * broken rule, or nothing. first_failure picks the first error in argument order, and to_json
 * turns it into an object that always has both limit keys.
 */
#include "Gatehouse/field_checks.h"

#include <fmt/format.h>

namespace orvane::gatehouse {

nlohmann::ordered_json InputError::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["field"] = field;
  out["error_reason"] = error_reason;
  // An absent limit is written as JSON null, so the key is never omitted.
  out["minimum_length"] = minimum_length ? nlohmann::ordered_json(*minimum_length) : nlohmann::ordered_json(nullptr);
  out["maximum_length"] = maximum_length ? nlohmann::ordered_json(*maximum_length) : nlohmann::ordered_json(nullptr);
  return out;
}

namespace {

std::optional<InputError> length_error(std::string_view field, std::string_view rule, std::int64_t min,
                                       std::int64_t max) {
  // Example: field "name" with rule "too short" gives "name is too short", carrying both limits.
  return InputError{std::string(field), fmt::format("{} is {}", field, rule), min, max};
}

std::optional<InputError> check_bounds(std::string_view field, std::string_view value, std::int64_t min,
                                       std::int64_t max) {
  // Length counts bytes, so "é" in UTF-8 counts as 2.
  const auto length = static_cast<std::int64_t>(value.size());
  if (length < min) return length_error(field, "too short", min, max);
  if (length > max) return length_error(field, "too long", min, max);
  return std::nullopt;
}

}  // namespace

std::optional<InputError> check_length(std::string_view field, const std::optional<std::string>& value,
                                       std::int64_t min, std::int64_t max) {
  // Absent and empty both fail as required, before the bounds are looked at.
  if (!value || value->empty()) return length_error(field, "required", min, max);
  return check_bounds(field, *value, min, max);
}

std::optional<InputError> check_length_if_present(std::string_view field, const std::optional<std::string>& value,
                                                  std::int64_t min, std::int64_t max) {
  if (!value) return std::nullopt;
  return check_bounds(field, *value, min, max);
}

std::optional<InputError> check_present(std::string_view field, const std::optional<std::string>& value) {
  if (value) return std::nullopt;
  return InputError{std::string(field), std::string(field) + " is required", std::nullopt, std::nullopt};
}

std::optional<InputError> check_validity_order(const std::optional<DateTime>& valid_from,
                                               const std::optional<DateTime>& valid_to) {
  // Equal times pass; only a strictly later start fails.
  if (valid_from && valid_to && *valid_to < *valid_from) {
    return InputError{"valid_from", "valid_from is later than valid_to", std::nullopt, std::nullopt};
  }
  return std::nullopt;
}

std::optional<InputError> first_failure(std::initializer_list<std::optional<InputError>> checks) {
  for (const auto& check : checks) {
    // Every check has already run while the argument list was built; only the choice of which
    // error to return follows the order.
    if (check) return check;
  }
  return std::nullopt;
}

}  // namespace orvane::gatehouse
