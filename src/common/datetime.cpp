/*
 * Converts between DateTime, a count of seconds since the Unix epoch plus nanoseconds, and civil
 * UTC dates and their text forms. days_from_civil and to_civil do era-based day arithmetic that
 * works for negative years as well as positive ones. A leap second is stored as second 59 with
 * nanos of one second or more. Text is written in stored, JSON and RFC 3339 forms, and is read
 * strictly by parse_stored or leniently by parse_request_datetime; both finish in
 * DateTime::from_civil for range checks.
 */
#include "common/datetime.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

namespace orvane {
namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
constexpr std::uint32_t NANOS_PER_SECOND = 1'000'000'000;
// Years outside this range are refused rather than risking overflow.
constexpr std::int64_t MAX_YEAR = 262143;

// C++ division truncates toward zero; this rounds toward negative infinity, so floor_div(-1,
// 86400) is -1 where -1 / 86400 is 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the end of the year, so months 1 and 2 belong
  // to the previous year.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Year 1970, month 1, day 1 gives y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
  // 135080 - 719468 is 0; 146097 is the number of days in 400 Gregorian years.
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
  std::uint32_t fraction;  // nanoseconds within the (possibly leap) second
};

Civil to_civil(const DateTime& t) {
  // Negative seconds fall on the previous day: -1 gives days -1 and sod 86399, which is 23:59:59
  // of day -1.
  const std::int64_t days = floor_div(t.seconds, SECONDS_PER_DAY);
  const std::int64_t sod = t.seconds - days * SECONDS_PER_DAY;
  std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  Civil c{yoe + era * 400 + (m <= 2), m, d, static_cast<unsigned>(sod / 3600),
          static_cast<unsigned>(sod / 60 % 60), static_cast<unsigned>(sod % 60), t.nanos};
  // Example: 23:59:60.5 is stored as 23:59:59 with nanos 1500000000 and comes back here as second
  // 60 with fraction 500000000.
  if (t.nanos >= NANOS_PER_SECOND) {
    c.second += 1;
    c.fraction -= NANOS_PER_SECOND;
  }
  return c;
}

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : DAYS[m - 1];
}

// Uses the shortest of 3, 6 or 9 digits that loses nothing: 120000000 ns gives ".120", 1500000
// gives ".001500", and zero gives no fraction at all.
std::string fraction_text(std::uint32_t ns) {
  if (ns == 0) return {};
  if (ns % 1'000'000 == 0) return fmt::format(".{:03}", ns / 1'000'000);
  if (ns % 1'000 == 0) return fmt::format(".{:06}", ns / 1'000);
  return fmt::format(".{:09}", ns);
}

std::string year_text(std::int64_t y) {
  // -5 gives "-0005" and 12345 gives "+12345"; a sign marks years outside 0 to 9999.
  if (y < 0) return fmt::format("-{:04}", -y);
  if (y > 9999) return fmt::format("+{}", y);
  return fmt::format("{:04}", y);
}

std::string format_with(const DateTime& t, char separator) {
  const Civil c = to_civil(t);
  return fmt::format("{}-{:02}-{:02}{}{:02}:{:02}:{:02}{}", year_text(c.year), c.month, c.day,
                     separator, c.hour, c.minute, c.second, fraction_text(c.fraction));
}

// Reads the digits of a fraction at `pos` (after the point), moving `pos`
// past them; the first nine give the nanoseconds. `digits` tells how many
// there were.
std::uint32_t fraction_digits(std::string_view text, std::size_t& pos, int& digits) {
  std::uint32_t ns = 0;
  digits = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (digits < 9) ns = ns * 10 + static_cast<std::uint32_t>(text[pos] - '0');
    ++digits;
    ++pos;
  }
  // Fewer than nine digits are scaled up, so ".5" gives 500000000.
  for (int i = digits; i < 9; ++i) ns *= 10;
  return ns;
}

// A small cursor over the text being read.
struct Scanner {
  std::string_view text;
  std::size_t pos = 0;

  bool done() const { return pos >= text.size(); }
  char peek() const { return done() ? '\0' : text[pos]; }
  bool eat(char c) {
    // peek gives '\0' at the end, so the done() test stops eat('\0') from succeeding there.
    if (peek() != c || done()) return false;
    ++pos;
    return true;
  }
  // Exactly `width` digits.
  std::optional<unsigned> fixed(int width) {
    unsigned v = 0;
    for (int i = 0; i < width; ++i) {
      if (done() || text[pos] < '0' || text[pos] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(text[pos++] - '0');
    }
    return v;
  }
  // A point and at least one digit; the first nine digits give the nanoseconds.
  std::optional<std::uint32_t> fraction() {
    // No point means no fraction, which is allowed; a point with no digit after it is not.
    if (!eat('.')) return std::uint32_t{0};
    int digits = 0;
    const std::uint32_t ns = fraction_digits(text, pos, digits);
    if (digits == 0) return std::nullopt;
    return ns;
  }
};

}  // namespace

std::optional<DateTime> DateTime::from_civil(std::int64_t year, unsigned month, unsigned day,
                                             unsigned hour, unsigned minute, unsigned second,
                                             std::uint32_t nanos) {
  // Day 29 of month 2 passes only in leap years, and second 60 is accepted for any hour and
  // minute.
  if (year < -MAX_YEAR || year > MAX_YEAR || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 60 ||
      nanos >= NANOS_PER_SECOND) {
    return std::nullopt;
  }
  if (second == 60) {
    second = 59;
    nanos += NANOS_PER_SECOND;
  }
  return DateTime{days_from_civil(year, month, day) * SECONDS_PER_DAY + hour * 3600 + minute * 60 +
                      second,
                  nanos};
}

bool DateTime::representable() const {
  // Computed once, on first call: seconds must fall between the start of the lowest allowed year
  // and the end of the highest.
  static const std::int64_t first = days_from_civil(-MAX_YEAR, 1, 1) * SECONDS_PER_DAY;
  static const std::int64_t after_last = days_from_civil(MAX_YEAR + 1, 1, 1) * SECONDS_PER_DAY;
  return seconds >= first && seconds < after_last;
}

std::optional<DateTime> DateTime::from_julian_day(double day) {
  if (!std::isfinite(day)) return std::nullopt;
  // 2440587.5 is the Julian day number at the Unix epoch, so subtracting it gives days since the
  // epoch.
  const long double secs = (static_cast<long double>(day) - 2440587.5L) * 86400.0L;
  // About +-262143 years.
  if (secs < -8.3e15L || secs > 8.2e15L) return std::nullopt;
  std::int64_t whole = static_cast<std::int64_t>(std::floor(secs));
  // Rounding can reach a full second, for example a remainder of 0.9999999999 gives 1000000000 ns,
  // which the next step carries into whole.
  auto ns = static_cast<std::int64_t>(std::llround((secs - whole) * 1e9L));
  if (ns >= NANOS_PER_SECOND) {
    whole += 1;
    ns -= NANOS_PER_SECOND;
  }
  const DateTime t{whole, static_cast<std::uint32_t>(ns)};
  if (!t.representable()) return std::nullopt;
  return t;
}

DateTime now_utc() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // floor_div keeps the nanosecond part non-negative for clock values before the epoch.
  const std::int64_t secs = floor_div(ns, NANOS_PER_SECOND);
  return DateTime{secs, static_cast<std::uint32_t>(ns - secs * NANOS_PER_SECOND)};
}

namespace {

void put_digits(char* at, std::uint64_t value, int count) {
  // Writes exactly count digits from right to left, padding with zeros: value 7 with count 2 gives
  // "07".
  for (int i = count - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
}

}  // namespace

void append_json_form(std::string& out, const DateTime& t) {
  const Civil c = to_civil(t);
  // Years outside 0 to 9999 need a sign and take the formatted path; the fast path below writes
  // the same text as format_json.
  if (c.year < 0 || c.year > 9999) {
    out += format_with(t, 'T');
    return;
  }
  char text[29];  // "YYYY-MM-DDTHH:MM:SS.fffffffff"
  put_digits(text, static_cast<std::uint64_t>(c.year), 4);
  text[4] = '-';
  put_digits(text + 5, c.month, 2);
  text[7] = '-';
  put_digits(text + 8, c.day, 2);
  text[10] = 'T';
  put_digits(text + 11, c.hour, 2);
  text[13] = ':';
  put_digits(text + 14, c.minute, 2);
  text[16] = ':';
  put_digits(text + 17, c.second, 2);
  std::size_t length = 19;
  if (c.fraction != 0) {
    text[19] = '.';
    // Same digit choice as fraction_text, so the output matches format_json exactly.
    int digits = c.fraction % 1'000'000 == 0 ? 3 : c.fraction % 1'000 == 0 ? 6 : 9;
    std::uint32_t shown = digits == 3 ? c.fraction / 1'000'000 : digits == 6 ? c.fraction / 1'000 : c.fraction;
    put_digits(text + 20, shown, digits);
    length = 20 + static_cast<std::size_t>(digits);
  }
  out.append(text, length);
}

std::string format_stored(const DateTime& t) { return format_with(t, ' '); }
std::string format_json(const DateTime& t) { return format_with(t, 'T'); }
// The time is always UTC, so the zone is written as a fixed zero offset.
std::string format_rfc3339(const DateTime& t) { return format_with(t, 'T') + "+00:00"; }

std::optional<DateTime> parse_stored(std::string_view text) {
  Scanner s{text};
  // Exactly four digits, so negative years and years past 9999 cannot be read here.
  const auto year = s.fixed(4);
  if (!year || !s.eat('-')) return std::nullopt;
  const auto month = s.fixed(2);
  if (!month || !s.eat('-')) return std::nullopt;
  const auto day = s.fixed(2);
  if (!day) return std::nullopt;
  const char separator = s.peek();
  if (separator != ' ' && separator != 'T' && separator != 't') return std::nullopt;
  ++s.pos;
  const auto hour = s.fixed(2);
  if (!hour || !s.eat(':')) return std::nullopt;
  const auto minute = s.fixed(2);
  if (!minute) return std::nullopt;
  unsigned second = 0;
  std::uint32_t nanos = 0;
  // Seconds and their fraction are optional; without them the time is HH:MM with second 0.
  const bool with_seconds = s.eat(':');
  if (with_seconds) {
    const auto sec = s.fixed(2);
    if (!sec) return std::nullopt;
    second = *sec;
    const auto frac = s.fraction();
    if (!frac) return std::nullopt;
    nanos = *frac;
  }
  // Zone: "Z" (RFC 3339 also allows "z") or "+HH:MM" / "-HH:MM"; dropped.
  bool lower_case_letter = separator == 't';
  if (s.eat('Z')) {
  } else if (s.eat('z')) {
    lower_case_letter = true;
  } else if (s.peek() == '+' || s.peek() == '-') {
    ++s.pos;
    const auto oh = s.fixed(2);
    if (!oh || !s.eat(':')) return std::nullopt;
    const auto om = s.fixed(2);
    // Offset hours above 23 or minutes above 59 are refused even though the offset is not used.
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
  } else if (lower_case_letter) {
    // Reached with a 't' separator and no zone at all, which no accepted form allows.
    return std::nullopt;
  }
  // Lower-case letters belong to RFC 3339 only, which has seconds and a zone.
  if (lower_case_letter && !with_seconds) return std::nullopt;
  if (!s.done()) return std::nullopt;
  // from_civil does the remaining checks, such as day 31 in a 30-day month or an hour of 24.
  return DateTime::from_civil(*year, *month, *day, *hour, *minute, second, nanos);
}

namespace {

// Unicode white space in UTF-8; gives its length in bytes, 0 when none.
std::size_t white_space_at(std::string_view t, std::size_t pos) {
  if (pos >= t.size()) return 0;
  const auto c = static_cast<unsigned char>(t[pos]);
  // Tab, line feed, vertical tab, form feed and carriage return are 0x09 to 0x0d.
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto at = [&](std::size_t i) {
    return pos + i < t.size() ? static_cast<unsigned char>(t[pos + i]) : 0u;
  };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf)) {
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  }
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

constexpr std::string_view INVALID = "invalid characters";
constexpr std::string_view PREMATURE = "premature end of input";
constexpr std::string_view TRAILING = "trailing input";
constexpr std::string_view OUT_OF_RANGE = "input is out of range";
constexpr std::string_view IMPOSSIBLE = "no possible date and time matching input";

struct InputScanner {
  std::string_view t;
  std::size_t pos = 0;
  std::string_view error;

  // Stops at the first byte that does not start white space, including any byte of invalid UTF-8.
  void skip_space() {
    while (std::size_t n = white_space_at(t, pos)) pos += n;
  }
  bool fail(std::string_view why) {
    // Only the first failure is kept, so a later check cannot hide the cause.
    if (error.empty()) error = why;
    return false;
  }
  bool is_digit() const { return pos < t.size() && t[pos] >= '0' && t[pos] <= '9'; }
  // White space, then 1..max_digits digits (max_digits 0: unlimited).
  bool number(int max_digits, std::int64_t& out) {
    skip_space();
    if (pos >= t.size()) return fail(PREMATURE);
    if (!is_digit()) return fail(INVALID);
    out = 0;
    int n = 0;
    // max_digits caps the digits read, so "12345" read with 4 leaves the 5 for the next literal,
    // which then fails as invalid.
    while (is_digit() && (max_digits == 0 || n < max_digits)) {
      // The guard runs before each multiply, so the value stays below about 26 million, far from
      // overflow; anything above MAX_YEAR is refused later anyway.
      if (out > MAX_YEAR * 10) return fail(OUT_OF_RANGE);
      out = out * 10 + (t[pos++] - '0');
      ++n;
    }
    return true;
  }
  bool literal(char c) {
    skip_space();
    if (pos >= t.size()) return fail(PREMATURE);
    if (t[pos] != c) return fail(INVALID);
    ++pos;
    return true;
  }
};

}  // namespace

Result<DateTime> parse_request_datetime(std::string_view text) {
  InputScanner s{text, 0, {}};
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  bool ok = [&] {
    s.skip_space();
    // A signed year may have any number of digits, which is how years beyond 9999 are written; the
    // sign must be followed directly by a digit.
    if (s.pos < text.size() && (text[s.pos] == '+' || text[s.pos] == '-')) {
      const bool negative = text[s.pos++] == '-';
      if (!s.is_digit()) return s.fail(s.pos >= text.size() ? PREMATURE : INVALID);
      if (!s.number(0, year)) return false;
      if (negative) year = -year;
    } else if (!s.number(4, year)) {
      return false;
    }
    // White space is allowed before every number and separator, so spaces around '-', 'T' and ':'
    // are accepted.
    if (!s.literal('-') || !s.number(2, month) || !s.literal('-') || !s.number(2, day) ||
        !s.literal('T') || !s.number(2, hour) || !s.literal(':') || !s.number(2, minute) ||
        !s.literal(':') || !s.number(2, second)) {
      return false;
    }
    // The point must follow the seconds directly, with no white space between them.
    if (s.pos < text.size() && text[s.pos] == '.') {
      ++s.pos;
      if (!s.is_digit()) return s.fail(s.pos >= text.size() ? PREMATURE : INVALID);
      int digits = 0;
      nanos = fraction_digits(text, s.pos, digits);
    }
    s.skip_space();
    if (s.pos < text.size()) return s.fail(TRAILING);
    return true;
  }();
  if (!ok) return fail(std::string(s.error));
  // Day is checked only against 31 here, so day 30 of month 2 passes this test, fails in
  // from_civil and is reported as impossible rather than out of range.
  if (year < -MAX_YEAR || year > MAX_YEAR || month < 1 || month > 12 || day < 1 || day > 31 ||
      hour > 23 || minute > 59 || second > 60) {
    return fail(std::string(OUT_OF_RANGE));
  }
  auto t = DateTime::from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day),
                                static_cast<unsigned>(hour), static_cast<unsigned>(minute),
                                static_cast<unsigned>(second), nanos);
  if (!t) return fail(std::string(IMPOSSIBLE));
  return *t;
}

}  // namespace orvane
