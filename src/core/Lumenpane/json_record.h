// Reading the local API's JSON answers into the application's own records,
// and writing request bodies.
//
// An answer is read strictly: it must be one JSON object in which no object
// repeats a member name. Every member is optional and keeps the record's
// default when missing; unknown members are ignored; a member of the wrong
// kind (including null where no absent value exists) makes the record
// unreadable.
#pragma once

#ifndef JSON_NOEXCEPTION
#define JSON_NOEXCEPTION 1
#endif
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumenpane::json {

using Json = nlohmann::ordered_json;

// The document, or absent when it is not JSON or repeats a member name.
std::optional<Json> parse(std::string_view text);

// Compact JSON text of `value`; text that is not valid UTF-8 is replaced.
std::string write(const Json& value);

class Fields {
 public:
  explicit Fields(const Json& object) : object_(object), ok_(object.is_object()) {}

  Fields& read(const char* name, std::string& out);
  Fields& read(const char* name, std::optional<std::string>& out);
  Fields& read(const char* name, bool& out);
  Fields& read(const char* name, std::uint16_t& out);
  Fields& read(const char* name, std::uint32_t& out);
  Fields& read(const char* name, std::vector<std::string>& out);
  Fields& read(const char* name, std::optional<std::vector<std::string>>& out);
  // A nested record: `reader` gets the member's value and answers whether it read.
  template <class F>
  Fields& nested(const char* name, F&& reader) {
    if (const Json* v = member(name); v && !reader(*v)) ok_ = false;
    return *this;
  }

  bool ok() const { return ok_; }

 private:
  const Json* member(const char* name) const;

  const Json& object_;
  bool ok_;
};

// Parses `text` and reads it with `reader` (a function of Fields& filling a
// record); absent when either fails.
template <class R, class F>
std::optional<R> read_record(std::string_view text, F&& reader) {
  auto doc = parse(text);
  if (!doc) return std::nullopt;
  R record{};
  Fields fields(*doc);
  reader(fields, record);
  if (!fields.ok()) return std::nullopt;
  return record;
}

}  // namespace lumenpane::json
