/*
 * Turns C++ arguments into the stored Value variant (bools become 0 or 1, ints widen to 64 bits,
 * texts are copied) and finds a row's value by its column name.
 */
#include "common/sqlite_pool.h"

#include <utility>

namespace orvane::db {

Value bind(bool v) { return Value{std::int64_t{v ? 1 : 0}}; }
Value bind(std::int64_t v) { return Value{v}; }
Value bind(int v) { return Value{std::int64_t{v}}; }
Value bind(double v) { return Value{v}; }
Value bind(std::string v) { return Value{std::move(v)}; }
Value bind(std::string_view v) { return Value{std::string(v)}; }
Value bind(const char* v) { return Value{std::string(v)}; }

const Value* Row::get(std::string_view column) const {
  const auto& names = *columns_;
  // A linear scan bounded by the shorter of names and values; with duplicate column names, the
  // first match wins.
  for (std::size_t i = 0; i < names.size() && i < values_.size(); ++i) {
    if (names[i] == column) return &values_[i];
  }
  return nullptr;
}

}  // namespace orvane::db
