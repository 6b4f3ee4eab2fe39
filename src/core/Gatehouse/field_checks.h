// The field checks of request bodies and the 400 answer body they give:
// the first failure of a body's checks, in order, answers 400 with it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/datetime.h"

namespace orvane::gatehouse {

// The body of a 400 answer for one request field; keys in this order.
struct InputError {
  std::string field;
  std::string error_reason;
  std::optional<std::int64_t> minimum_length;
  std::optional<std::int64_t> maximum_length;

  nlohmann::ordered_json to_json() const;
};

// The length rules of a text field, on bytes of its UTF-8 text: absent or
// empty "<field> is required", shorter than `min` "<field> is too short",
// longer than `max` "<field> is too long" (all with both limits).
std::optional<InputError> check_length(std::string_view field, const std::optional<std::string>& value,
                                       std::int64_t min, std::int64_t max);
// Only the too-short and too-long rules: an absent value passes.
std::optional<InputError> check_length_if_present(std::string_view field, const std::optional<std::string>& value,
                                                  std::int64_t min, std::int64_t max);
// Only presence: an absent value fails with "<field> is required" and null
// limits; an empty text passes.
std::optional<InputError> check_present(std::string_view field, const std::optional<std::string>& value);
// With both bounds given, `valid_from` strictly later than `valid_to` fails
// with "valid_from is later than valid_to" and null limits.
std::optional<InputError> check_validity_order(const std::optional<DateTime>& valid_from,
                                               const std::optional<DateTime>& valid_to);
// The first failure of several checks, in the order given.
std::optional<InputError> first_failure(std::initializer_list<std::optional<InputError>> checks);

}  // namespace orvane::gatehouse
