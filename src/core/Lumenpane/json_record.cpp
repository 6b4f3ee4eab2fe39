/*
 * Parses text with a callback that tracks the member names of every open object and rejects a
 * document in which one object repeats a name. Fields then offers read overloads that each fill
 * one value when the member is present and of the right kind. Any wrong kind sets ok_ to false for
 * good, and every later read then does nothing.
 */
#include "json_record.h"

#include <algorithm>
#include <limits>

namespace lumenpane::json {

std::optional<Json> parse(std::string_view text) {
  std::vector<std::vector<std::string>> names;  // member names of each open object
  bool repeated = false;
  // Names are compared only within one object, so {"a":1,"b":{"a":2}} parses and {"a":1,"a":2}
  // does not; returning true keeps every value.
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        names.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!names.empty()) names.pop_back();
        break;
      case Json::parse_event_t::key: {
        if (names.empty() || !parsed.is_string()) break;
        const auto& name = parsed.get_ref<const std::string&>();
        auto& seen = names.back();
        if (std::find(seen.begin(), seen.end(), name) != seen.end())
          repeated = true;
        else
          seen.push_back(name);
        break;
      }
      default:
        break;
    }
    return true;
  };
  // With exceptions off, a syntax error yields a discarded value instead of throwing.
  Json doc = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (doc.is_discarded() || repeated) return std::nullopt;
  return doc;
}

// Indent -1 gives a single line, and ensure_ascii false keeps non-ASCII text as UTF-8.
std::string write(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

const Json* Fields::member(const char* name) const {
  // A non-object or an earlier failure makes every member look missing.
  if (!ok_) return nullptr;
  auto it = object_.find(name);
  return it == object_.end() ? nullptr : &*it;
}

Fields& Fields::read(const char* name, std::string& out) {
  if (const Json* v = member(name)) {
    if (v->is_string())
      out = v->get_ref<const std::string&>();
    else
      ok_ = false;
  }
  return *this;
}

Fields& Fields::read(const char* name, std::optional<std::string>& out) {
  if (const Json* v = member(name)) {
    if (v->is_null())
      out.reset();
    else if (v->is_string())
      out = v->get_ref<const std::string&>();
    else
      ok_ = false;
  }
  return *this;
}

Fields& Fields::read(const char* name, bool& out) {
  if (const Json* v = member(name)) {
    if (v->is_boolean())
      out = v->get<bool>();
    else
      ok_ = false;
  }
  return *this;
}

namespace {
template <class T>
bool read_unsigned(const Json& v, T& out) {
  // Negative and fractional numbers fail here, and 70000 read into uint16_t fails the range check
  // against 65535.
  if (!v.is_number_unsigned()) return false;
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(n);
  return true;
}

bool read_texts(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  // Items are collected separately, so ["a",1] leaves out unchanged.
  std::vector<std::string> items;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    items.push_back(item.get_ref<const std::string&>());
  }
  out = std::move(items);
  return true;
}
}  // namespace

Fields& Fields::read(const char* name, std::uint16_t& out) {
  if (const Json* v = member(name); v && !read_unsigned(*v, out)) ok_ = false;
  return *this;
}

Fields& Fields::read(const char* name, std::uint32_t& out) {
  if (const Json* v = member(name); v && !read_unsigned(*v, out)) ok_ = false;
  return *this;
}

Fields& Fields::read(const char* name, std::vector<std::string>& out) {
  if (const Json* v = member(name); v && !read_texts(*v, out)) ok_ = false;
  return *this;
}

Fields& Fields::read(const char* name, std::optional<std::vector<std::string>>& out) {
  if (const Json* v = member(name)) {
    // null gives absent, an array of texts gives a value, and anything else fails.
    if (v->is_null()) {
      out.reset();
    } else {
      std::vector<std::string> items;
      if (read_texts(*v, items))
        out = std::move(items);
      else
        ok_ = false;
    }
  }
  return *this;
}

}  // namespace lumenpane::json
