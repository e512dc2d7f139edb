/*
 * Converts between time points and ISO 8601 text, and reads the wall clock. `text` writes UTC with
 * microseconds, a form that `parse` reads back to the same microsecond. `parse` moves one position
 * through the string with small readers, each of which reports failure by returning false, and
 * throws a single UserError once at the end.
 */
#include "platform/clock.h"

#include <cstdio>

#include "platform/errors.h"

namespace quorvel::platform::clock {
namespace {

using namespace std::chrono;

// Reads exactly `count` decimal digits at `pos`.
bool read_number(const std::string& text, std::size_t& pos, std::size_t count, int& value) {
  // On failure `pos` stays where it was, though `value` may hold a partial number, so callers use
  // it only after success.
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

// Consumes one character if it is any of those in `allowed`.
bool read_char(const std::string& text, std::size_t& pos, std::string_view allowed) {
  if (pos >= text.size() || allowed.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

// The offset east of UTC: "Z", "+HH:MM" or "+HH:MM:SS" (also "-"); nothing means UTC.
bool read_offset(const std::string& text, std::size_t& pos, seconds& offset) {
  offset = seconds(0);
  if (pos == text.size()) return true;
  if (text[pos] == 'Z') return ++pos == text.size();
  // Noted before `read_char` moves past the sign; a character that is neither sign is refused
  // there.
  const bool west = text[pos] == '-';
  int hours = 0, minutes = 0, secs = 0;
  if (!read_char(text, pos, "+-") || !read_number(text, pos, 2, hours) || !read_char(text, pos, ":") ||
      !read_number(text, pos, 2, minutes) || hours > 23 || minutes > 59) {
    return false;
  }
  if (pos < text.size() && (!read_char(text, pos, ":") || !read_number(text, pos, 2, secs) || secs > 59)) return false;
  // For "-02:30" this is -(7200 + 1800), that is -9000 seconds.
  offset = (west ? -1 : 1) * (hours * 3600s + minutes * 60s + seconds(secs));
  // Text left over after the offset makes the whole stamp invalid.
  return pos == text.size();
}

}  // namespace

std::string text(TimePoint time) {
  // Rounds down rather than toward zero, so times before 1970 keep the right day and a time of day
  // that is not negative: one microsecond before the epoch becomes 23:59:59.999999 on 1969-12-31.
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date(day);
  const hh_mm_ss clock_time(micros - day);
  char buffer[48];
  int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                             static_cast<int>(clock_time.hours().count()), static_cast<int>(clock_time.minutes().count()),
                             static_cast<int>(clock_time.seconds().count()));
  // Whole seconds carry no fraction, so the length of the text varies.
  if (const auto fraction = clock_time.subseconds().count(); fraction != 0) {
    length += std::snprintf(buffer + length, sizeof buffer - length, ".%06d", static_cast<int>(fraction));
  }
  return std::string(buffer, length) + "+00:00";
}

std::string now_text() { return text(system_clock::now()); }

double wall_seconds() { return duration<double>(system_clock::now().time_since_epoch()).count(); }

TimePoint parse(const std::string& value) {
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The chain stops at the first mismatch. Either "T" or a space may separate date and time.
  bool ok = read_number(value, pos, 4, y) && read_char(value, pos, "-") && read_number(value, pos, 2, mo) &&
            read_char(value, pos, "-") && read_number(value, pos, 2, d) && read_char(value, pos, "T ") &&
            read_number(value, pos, 2, h) && read_char(value, pos, ":") && read_number(value, pos, 2, mi);
  // Seconds are optional: "2024-01-02 03:04" is accepted with zero seconds.
  if (ok && pos < value.size() && value[pos] == ':') ok = read_char(value, pos, ":") && read_number(value, pos, 2, s);
  long micros = 0;
  if (ok && pos < value.size() && value[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // Each digit is worth a tenth of the one before: ".25" gives 200000 + 50000 microseconds.
    // After six digits `scale` is 0, so further digits are consumed but add nothing.
    for (long scale = 100000; pos < value.size() && value[pos] >= '0' && value[pos] <= '9'; ++pos, scale /= 10) {
      micros += (value[pos] - '0') * scale;  // digits past the sixth are dropped
    }
    // A point without digits after it is refused.
    ok = pos > start;
  }
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  seconds offset{};
  // `date.ok()` rejects days such as 30 February. The offset is read last, once all else has
  // passed, and has to reach the end of the text.
  if (!ok || !date.ok() || h > 23 || mi > 59 || s > 59 || !read_offset(value, pos, offset)) {
    throw UserError("\"" + value + "\" is not a valid time stamp.");
  }
  // Subtracting an offset east of UTC gives UTC: 12:00+02:00 becomes 10:00.
  return sys_days(date) + hours(h) + minutes(mi) + seconds(s) + microseconds(micros) - offset;
}

}  // namespace quorvel::platform::clock
