// UTC date-times without a zone, and their text forms.
//
// The register stores date-times as text "YYYY-MM-DD HH:MM:SS[.fff|.ffffff|.fffffffff]";
// JSON answers carry the same with "T" between date and time. The fraction is
// written only when it is not zero, with the shortest of 3, 6 or 9 digits that
// is exact.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane {

// A calendar date and time of day, meant as UTC, with nanosecond resolution.
// `nanos` is normally below one second; a leap second (second 60 on input) is
// kept as second 59 with `nanos` from 1'000'000'000 upwards and written back
// as second 60.
struct DateTime {
  std::int64_t seconds = 0;  // since 1970-01-01 00:00:00
  std::uint32_t nanos = 0;

  auto operator<=>(const DateTime&) const = default;

  // Builds a value from calendar fields; nullopt when they form no real date
  // and time (month 1-12, an existing day, hour 0-23, minute 0-59, second 0-60).
  static std::optional<DateTime> from_civil(std::int64_t year, unsigned month, unsigned day,
                                            unsigned hour, unsigned minute, unsigned second,
                                            std::uint32_t nanos = 0);
  static DateTime from_unix_seconds(std::int64_t seconds) { return {seconds, 0}; }
  // Whether the value lies within the years that from_civil accepts.
  bool representable() const;
  // A Julian day number: (value - 2440587.5) * 86400 seconds since the epoch,
  // the fraction kept to the nanosecond. nullopt for NaN, infinities and values
  // outside the representable years.
  static std::optional<DateTime> from_julian_day(double day);
};

// The current UTC time.
DateTime now_utc();

// "YYYY-MM-DD HH:MM:SS" plus the fraction rule: what the statements store.
std::string format_stored(const DateTime& t);
// "YYYY-MM-DDTHH:MM:SS" plus the fraction rule, no zone: the JSON answer form.
std::string format_json(const DateTime& t);
// Appends format_json(t) to `out` (written by hand: list answers write many).
void append_json_form(std::string& out, const DateTime& t);
// RFC 3339 with the offset "+00:00", fraction by the same rule.
std::string format_rfc3339(const DateTime& t);

// Reads a stored text in any accepted form: RFC 3339; date, blank or "T",
// hours and minutes with optional seconds and fraction, optionally followed by
// "Z" or an offset "+HH:MM". A stated zone or offset is dropped and the clock
// reading kept. nullopt when the text matches no form.
std::optional<DateTime> parse_stored(std::string_view text);

// Reads the date-time text accepted in request bodies: year (1-4 digits, or a
// sign and digits), "-", month, "-", day (1-2 digits each), "T", hour ":"
// minute ":" second (1-2 digits each), an optional fraction of one or more
// digits (the first nine count). White space may precede each number and
// separator and may end the text. No zone or offset. The error message names
// the reason ("invalid characters", "premature end of input", "trailing
// input", "input is out of range", "no possible date and time matching
// input", "input is not enough for a unique date and time").
Result<DateTime> parse_request_datetime(std::string_view text);

}  // namespace orvane
