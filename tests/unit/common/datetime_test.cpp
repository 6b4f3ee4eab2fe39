/*
 * Tests DateTime in its text and numeric forms. parse_stored() is checked against accepted and
 * refused texts, and the three formatters against their fraction rule. Julian-day and Unix-second
 * constructors are checked, along with the representable year range. parse_request_datetime() is
 * checked with the exact message for each refusal.
 */
#include "common/datetime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane {
namespace {

// from_civil's optional is dereferenced directly, so this helper is only for dates known to be
// valid.
DateTime at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, std::uint32_t ns = 0) {
  return *DateTime::from_civil(y, mo, d, h, mi, s, ns);
}

TEST(DateTime, StoredTextForms) {
  struct Case {
    const char* text;
    std::optional<DateTime> want;
  };
  // parse_stored accepts a space or 'T' between date and time and optional seconds. An optional Z
  // or ±hh:mm offset is read and dropped without shifting the clock. Fraction digits past nine are
  // cut off. A leap second 23:59:60 becomes 23:59:59 with 1'000'000'000 nanoseconds. Refused texts
  // include a lone date or hour, a fraction without seconds, an empty fraction, 30 February, hour
  // 24, a trailing space, an offset without a colon, and lowercase t without seconds.
  const Case cases[] = {
      {"2025-03-01 10:00:00", at(2025, 3, 1, 10, 0, 0)},
      {"2025-03-01T10:00:00", at(2025, 3, 1, 10, 0, 0)},
      {"2025-03-01 10:00", at(2025, 3, 1, 10, 0, 0)},
      {"2025-03-01T10:00", at(2025, 3, 1, 10, 0, 0)},
      {"2025-03-01 10:00Z", at(2025, 3, 1, 10, 0, 0)},
      {"2025-03-01T10:00+05:30", at(2025, 3, 1, 10, 0, 0)},
      {"2025-03-01T10:00:00+09:00", at(2025, 3, 1, 10, 0, 0)},  // offset dropped, clock kept
      {"2025-03-01T10:00:00-08:00", at(2025, 3, 1, 10, 0, 0)},
      {"2025-03-01 10:00:00.5Z", at(2025, 3, 1, 10, 0, 0, 500'000'000)},
      {"2025-03-01 10:00:00.123456789", at(2025, 3, 1, 10, 0, 0, 123'456'789)},
      {"2025-03-01 10:00:00.1234567891", at(2025, 3, 1, 10, 0, 0, 123'456'789)},
      {"2025-03-01t10:00:00z", at(2025, 3, 1, 10, 0, 0)},  // RFC 3339 letters
      {"2025-06-30 23:59:60", DateTime{at(2025, 6, 30, 23, 59, 59).seconds, 1'000'000'000}},
      {"2025-03-01", std::nullopt},
      {"2025-03-01 10", std::nullopt},
      {"2025-03-01 10:00.5", std::nullopt},
      {"2025-03-01 10:00:00.", std::nullopt},
      {"2025-03-01t10:00", std::nullopt},
      {"2025-02-30 10:00:00", std::nullopt},
      {"2025-03-01 24:00:00", std::nullopt},
      {"2025-03-01 10:00:00 ", std::nullopt},
      {"2025-03-01 10:00:00+0900", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_stored(c.text), c.want) << c.text;
}

TEST(DateTime, FractionRuleInBothForms) {
  struct Case {
    std::uint32_t ns;
    const char* stored;
    const char* json;
  };
  // The fraction is left out when zero. Otherwise it has the fewest of 3, 6 or 9 digits that hold
  // it exactly. For example, 120 ms gives ".120", 123'456'000 ns gives ".123456", 123'456'700 ns
  // needs nine digits, and 1'000 ns gives ".000001".
  const Case cases[] = {
      {0, "2025-03-01 10:00:00", "2025-03-01T10:00:00"},
      {120'000'000, "2025-03-01 10:00:00.120", "2025-03-01T10:00:00.120"},
      {123'456'000, "2025-03-01 10:00:00.123456", "2025-03-01T10:00:00.123456"},
      {123'456'700, "2025-03-01 10:00:00.123456700", "2025-03-01T10:00:00.123456700"},
      {1'000, "2025-03-01 10:00:00.000001", "2025-03-01T10:00:00.000001"},
  };
  for (const auto& c : cases) {
    const DateTime t = at(2025, 3, 1, 10, 0, 0, c.ns);
    EXPECT_EQ(format_stored(t), c.stored);
    EXPECT_EQ(format_json(t), c.json);
    // The stored form must parse back to the same DateTime.
    EXPECT_EQ(parse_stored(format_stored(t)), t);
  }
  // format_rfc3339 uses the same fraction rule and always appends +00:00.
  EXPECT_EQ(format_rfc3339(at(2025, 3, 1, 10, 0, 0, 500'000'000)), "2025-03-01T10:00:00.500+00:00");
  // A nanosecond count of exactly one second is written as second 60.
  EXPECT_EQ(format_stored(DateTime{at(2016, 12, 31, 23, 59, 59).seconds, 1'000'000'000}), "2016-12-31 23:59:60");
}

TEST(DateTime, NumericForms) {
  EXPECT_EQ(format_stored(DateTime::from_unix_seconds(0)), "1970-01-01 00:00:00");
  // Negative Unix seconds count back before the epoch.
  EXPECT_EQ(format_stored(DateTime::from_unix_seconds(-1)), "1969-12-31 23:59:59");
  // Julian days start at noon, so x.5 is midnight and x.0 is noon. For example, 2440588.25 is
  // 2440587.5 + 0.75 day, which is 18:00 on 1970-01-01.
  EXPECT_EQ(format_stored(*DateTime::from_julian_day(2440587.5)), "1970-01-01 00:00:00");
  EXPECT_EQ(format_stored(*DateTime::from_julian_day(2460736.0)), "2025-03-01 12:00:00");
  EXPECT_EQ(format_stored(*DateTime::from_julian_day(2440588.25)), "1970-01-01 18:00:00");
  // Infinite, NaN and far out-of-range day numbers give no DateTime instead of overflowing.
  EXPECT_FALSE(DateTime::from_julian_day(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(DateTime::from_julian_day(std::nan("")));
  EXPECT_FALSE(DateTime::from_julian_day(1e300));
  EXPECT_TRUE(DateTime::from_unix_seconds(253402300799).representable());  // 9999-12-31 23:59:59
  // The representable range runs from the start of year -262143 to the end of year 262143. One
  // second beyond either end is not representable.
  EXPECT_TRUE(at(-262143, 1, 1, 0, 0, 0).representable());
  EXPECT_TRUE(at(262143, 12, 31, 23, 59, 59).representable());
  EXPECT_FALSE((DateTime{at(-262143, 1, 1, 0, 0, 0).seconds - 1, 0}.representable()));
  EXPECT_FALSE((DateTime{at(262143, 12, 31, 23, 59, 59).seconds + 1, 0}.representable()));
  EXPECT_FALSE(DateTime::from_unix_seconds(std::numeric_limits<std::int64_t>::max()).representable());
}

TEST(DateTime, RequestInputForm) {
  struct Case {
    const char* text;
    std::optional<DateTime> want;
    const char* reason;
  };
  // The request form allows unpadded fields, spaces around separators, ASCII or ideographic space
  // at either end, and a + or - on the year. Digits past nine in the fraction are dropped. Refused
  // are: a space instead of 'T' and a lowercase 't' (invalid characters), any zone suffix
  // (trailing input), 30 February (no possible date) versus hour 24 or month 13 (out of range),
  // missing parts (premature end), and a five-digit year (invalid characters).
  const Case cases[] = {
      {"2025-01-31T23:59:59", at(2025, 1, 31, 23, 59, 59), ""},
      {"2025-1-5T3:04:05.123456789123", at(2025, 1, 5, 3, 4, 5, 123'456'789), ""},
      {"2025 - 01 - 31 T 23 : 59 : 59", at(2025, 1, 31, 23, 59, 59), ""},
      {" 2025-01-31T23:59:59.5 ", at(2025, 1, 31, 23, 59, 59, 500'000'000), ""},
      {"\xe3\x80\x80" "2025-01-31T23:59:59", at(2025, 1, 31, 23, 59, 59), ""},  // ideographic space
      {"+2025-01-31T23:59:59", at(2025, 1, 31, 23, 59, 59), ""},
      {"-0001-01-31T23:59:59", at(-1, 1, 31, 23, 59, 59), ""},
      {"2024-02-29T00:00:00", at(2024, 2, 29, 0, 0, 0), ""},
      {"2025-01-31 23:59:59", std::nullopt, "invalid characters"},
      {"2025-01-31T23:59:59Z", std::nullopt, "trailing input"},
      {"2025-01-31T23:59:59+00:00", std::nullopt, "trailing input"},
      {"2025-01-31t23:59:59", std::nullopt, "invalid characters"},
      {"2025-02-30T00:00:00", std::nullopt, "no possible date and time matching input"},
      {"2025-01-31T24:00:00", std::nullopt, "input is out of range"},
      {"2025-13-01T00:00:00", std::nullopt, "input is out of range"},
      {"2025-01-31T23:59:59 .5", std::nullopt, "trailing input"},
      {"2025-01-31T23:59:59.", std::nullopt, "premature end of input"},
      {"2025-01-31T23:59", std::nullopt, "premature end of input"},
      {"", std::nullopt, "premature end of input"},
      {"20251-01-31T00:00:00", std::nullopt, "invalid characters"},
  };
  for (const auto& c : cases) {
    auto got = parse_request_datetime(c.text);
    if (c.want) {
      // The message is built only when the assertion fails, so error() is called only on an empty
      // result.
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message, c.reason) << c.text;
    }
  }
}

}  // namespace
}  // namespace orvane
