// The JSON forms of described records (common/record_fields.h).
//
// to_ordered_json: the record's own key order (whole answer bodies, members
// of creation answers). to_json: a generic object whose keys come out in
// ascending byte order (rows inside list answers and objects with keys added
// beside a record's fields). A field with Answer::Null is always null, one
// with Answer::Never is left out; an absent value is null; date-times take
// their JSON text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/datetime.h"
#include "common/record_fields.h"

namespace orvane::gatehouse {

namespace detail {
template <class J>
J json_value(const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); }
template <class J>
J json_value(const std::string& v) { return J(v); }
template <class J>
J json_value(const std::optional<bool>& v) { return v ? J(*v) : J(nullptr); }
template <class J>
J json_value(const std::optional<std::uint16_t>& v) { return v ? J(*v) : J(nullptr); }
template <class J>
J json_value(const std::optional<std::int32_t>& v) { return v ? J(*v) : J(nullptr); }
template <class J>
J json_value(const std::int64_t& v) { return J(v); }
template <class J>
J json_value(const std::optional<DateTime>& v) { return v ? J(format_json(*v)) : J(nullptr); }
template <class J, class R>
  requires is_described<R>
J json_value(const R& record);

template <class J, class R>
J write_record(const R& record) {
  J out = J::object();
  for_each_field<R>([&](const auto& f) {
    if (f.answer == Answer::Never) return;
    out[std::string(f.name)] = f.answer == Answer::Null ? J(nullptr) : json_value<J>(record.*(f.member));
  });
  return out;
}
template <class J, class R>
  requires is_described<R>
J json_value(const R& record) {
  return write_record<J>(record);
}
}  // namespace detail

template <class R>
nlohmann::ordered_json to_ordered_json(const R& record) {
  return detail::write_record<nlohmann::ordered_json>(record);
}
template <class R>
nlohmann::json to_json(const R& record) {
  return detail::write_record<nlohmann::json>(record);
}
template <class R>
nlohmann::json to_json_array(const std::vector<R>& records) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : records) out.push_back(to_json(r));
  return out;
}

// Compact JSON text; invalid UTF-8 in texts is replaced, never an error.
std::string dump(const nlohmann::json& j);
std::string dump(const nlohmann::ordered_json& j);

}  // namespace orvane::gatehouse
