// Header fields, status phrases, the error page, HTTP dates, URLs, queries and
// cookies: the small text forms that browsers and the standard library agree on.
#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "platform/files.h"
#include "platform/http.h"
#include "platform/http_text.h"

namespace quorvel::platform::http {
namespace {

// An empty explanation is allowed; the error page then ends that sentence with nothing between the
// dash and the full stop.
struct Status {
  int code;
  const char* phrase;
  const char* explanation;
};

constexpr Status statuses[] = {
    {100, "Continue", "Request received, please continue"},
    {101, "Switching Protocols", "Switching to new protocol; obey Upgrade header"},
    {102, "Processing", ""},
    {103, "Early Hints", ""},
    {200, "OK", "Request fulfilled, document follows"},
    {201, "Created", "Document created, URL follows"},
    {202, "Accepted", "Request accepted, processing continues off-line"},
    {203, "Non-Authoritative Information", "Request fulfilled from cache"},
    {204, "No Content", "Request fulfilled, nothing follows"},
    {205, "Reset Content", "Clear input form for further input"},
    {206, "Partial Content", "Partial content follows"},
    {207, "Multi-Status", ""},
    {208, "Already Reported", ""},
    {226, "IM Used", ""},
    {300, "Multiple Choices", "Object has several resources -- see URI list"},
    {301, "Moved Permanently", "Object moved permanently -- see URI list"},
    {302, "Found", "Object moved temporarily -- see URI list"},
    {303, "See Other", "Object moved -- see Method and URL list"},
    {304, "Not Modified", "Document has not changed since given time"},
    {305, "Use Proxy", "You must use proxy specified in Location to access this resource"},
    {307, "Temporary Redirect", "Object moved temporarily -- see URI list"},
    {308, "Permanent Redirect", "Object moved permanently -- see URI list"},
    {400, "Bad Request", "Bad request syntax or unsupported method"},
    {401, "Unauthorized", "No permission -- see authorization schemes"},
    {402, "Payment Required", "No payment -- see charging schemes"},
    {403, "Forbidden", "Request forbidden -- authorization will not help"},
    {404, "Not Found", "Nothing matches the given URI"},
    {405, "Method Not Allowed", "Specified method is invalid for this resource"},
    {406, "Not Acceptable", "URI not available in preferred format"},
    {407, "Proxy Authentication Required", "You must authenticate with this proxy before proceeding"},
    {408, "Request Timeout", "Request timed out; try again later"},
    {409, "Conflict", "Request conflict"},
    {410, "Gone", "URI no longer exists and has been permanently removed"},
    {411, "Length Required", "Client must specify Content-Length"},
    {412, "Precondition Failed", "Precondition in headers is false"},
    {413, "Request Entity Too Large", "Entity is too large"},
    {414, "Request-URI Too Long", "URI is too long"},
    {415, "Unsupported Media Type", "Entity body in unsupported format"},
    {416, "Requested Range Not Satisfiable", "Cannot satisfy request range"},
    {417, "Expectation Failed", "Expect condition could not be satisfied"},
    {418, "I'm a Teapot", "Server refuses to brew coffee because it is a teapot."},
    {421, "Misdirected Request", "Server is not able to produce a response"},
    {422, "Unprocessable Entity", ""},
    {423, "Locked", ""},
    {424, "Failed Dependency", ""},
    {425, "Too Early", ""},
    {426, "Upgrade Required", ""},
    {428, "Precondition Required", "The origin server requires the request to be conditional"},
    {429, "Too Many Requests",
     "The user has sent too many requests in a given amount of time (\"rate limiting\")"},
    {431, "Request Header Fields Too Large",
     "The server is unwilling to process the request because its header fields are too large"},
    {451, "Unavailable For Legal Reasons",
     "The server is denying access to the resource as a consequence of a legal demand"},
    {500, "Internal Server Error", "Server got itself in trouble"},
    {501, "Not Implemented", "Server does not support this operation"},
    {502, "Bad Gateway", "Invalid responses from another server/proxy"},
    {503, "Service Unavailable", "The server cannot process the request due to a high load"},
    {504, "Gateway Timeout", "The gateway server did not receive a timely response"},
    {505, "HTTP Version Not Supported", "Cannot fulfill request"},
    {506, "Variant Also Negotiates", ""},
    {507, "Insufficient Storage", ""},
    {508, "Loop Detected", ""},
    {510, "Not Extended", ""},
    {511, "Network Authentication Required", "The client needs to authenticate to gain network access"},
};

const Status* find_status(int code) {
  for (const auto& status : statuses) {
    if (status.code == code) return &status;
  }
  return nullptr;
}

// The arguments must come as int, string, int, string. error_page() passes the same list twice,
// once to measure and once to write, so a change here has to reach both calls; a literal percent
// sign would need doubling.
constexpr const char* error_page_format =
    "<!DOCTYPE HTML>\n"
    "<html lang=\"en\">\n"
    "    <head>\n"
    "        <meta charset=\"utf-8\">\n"
    "        <title>Error response</title>\n"
    "    </head>\n"
    "    <body>\n"
    "        <h1>Error response</h1>\n"
    "        <p>Error code: %d</p>\n"
    "        <p>Message: %s.</p>\n"
    "        <p>Error code explanation: %d - %s.</p>\n"
    "    </body>\n"
    "</html>\n";

// The range from tab to carriage return also takes in line feed, vertical tab and form feed. Plain
// comparisons keep these tests free of the locale and well defined for negative char values.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }

// The -1 for a character that is no hex digit lets percent_decode() test both digits before it
// combines them.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// --- dates ---

constexpr std::array<const char*, 7> day_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Lower case, because month_number() compares these with folded input; http_date() raises the
// first letter again for output.
constexpr std::array<const char*, 12> month_names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                     "jul", "aug", "sep", "oct", "nov", "dec"};

// Runs of blanks produce no empty tokens, so parse_http_date() may look at the last character of
// the first token without a check. The clear() after the move matters because a moved-from string
// has no promised content.
std::vector<std::string> date_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string token;
  for (char c : text) {
    if (is_space(c)) {
      if (!token.empty()) tokens.push_back(std::move(token));
      token.clear();
    } else {
      token += c;
    }
  }
  if (!token.empty()) tokens.push_back(std::move(token));
  return tokens;
}

// Only the three-letter forms match, in any case. The result lies in 1 to 12, which utc_time()
// relies on when it indexes its table of month lengths.
std::optional<int> month_number(std::string text) {
  text = lower(text);
  for (std::size_t i = 0; i < month_names.size(); ++i) {
    if (text == month_names[i]) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

std::optional<long long> whole_number(std::string_view text) {
  // Ten digits at most keeps std::stoll from overflowing, and since signs are refused the result
  // is never negative. That is why utc_time() checks only upper bounds for the clock fields.
  if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  return std::stoll(std::string(text));
}

void drop_comma(std::string& text) {
  if (!text.empty() && text.back() == ',') text.pop_back();
}

// True when the zone names UTC or no zone a clock can place (taken as UTC).
bool zone_is_utc(std::string zone) {
  zone = lower(zone);
  static const char* other_zones[] = {"ast", "adt", "est", "edt", "cst", "cdt", "mst", "mdt", "pst", "pdt"};
  for (const char* name : other_zones) {
    if (zone == name) return false;
  }
  std::string_view digits = zone;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Once the sign is gone, "+0000" reads as 0 and is accepted, while "+0100" reads as 100 and is
  // refused. "gmt" or an empty zone is no number and so counts as UTC.
  auto offset = whole_number(digits);
  return !offset || *offset == 0;
}

// Days since 1970-01-01 in the Gregorian calendar, found by counting 400-year eras of 146097 days.
// For 1970-01-01 the shifted year is 1969, era 4, year of era 369, day of year 306 and day of era
// 135080; 4 * 146097 + 135080 - 719468 is 0.
long long days_from_civil(long long year, unsigned month, unsigned day) {
  // The year is taken to start in March, so January and February belong to the year before and a
  // leap day falls at the very end.
  year -= month <= 2;
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  // March becomes month 0 and February month 11. Adding -3 to an unsigned month wraps round to the
  // right small number. Five months from March hold 153 days, which lets the integer division give
  // the days before each month without a table.
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<long long>(day_of_era) - 719468;
}

bool leap(long long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::optional<std::time_t> utc_time(long long year, int month, long long day, long long hour, long long minute,
                                    long long second) {
  static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table before any check, so it must already be 1 to 12.
  const long long days_in_month = month_days[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  // A leap second, written as 60, is refused along with the other values out of range. Years have
  // at most ten digits here, so the seconds computed below stay within long long.
  if (year < 1 || day < 1 || day > days_in_month || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return static_cast<std::time_t>(days_from_civil(year, month, static_cast<unsigned>(day)) * 86400 + hour * 3600 +
                                  minute * 60 + second);
}

// Expects the weekday already removed and the tokens roughly in the order day, month, year, time,
// zone; the swaps below repair the other orders. "Nov 6 08:49:37 1994" arrives as four tokens,
// gains an empty zone, then has day and month exchanged and after that year and time. Tokens past
// the fifth are ignored.
std::optional<std::time_t> assemble_date(std::vector<std::string> data) {
  if (data.size() == 4) {
    // A copy: the push_back below may move the vector's elements.
    const std::string last = data[3];
    // With four tokens the zone may be glued to the time: "08:49:37+0000" is split before the
    // sign. A sign in first position is not split off, as no time would be left in front of it.
    std::size_t sign = last.find('+');
    if (sign == std::string::npos) sign = last.find('-');
    if (sign != std::string::npos && sign > 0) {
      data[3] = last.substr(0, sign);
      data.push_back(last.substr(sign));
    } else {
      data.emplace_back();
    }
  }
  if (data.size() < 5) return std::nullopt;
  std::string day = data[0], month_text = data[1], year = data[2], time = data[3], zone = data[4];
  if (day.empty() || month_text.empty() || year.empty()) return std::nullopt;
  auto month = month_number(month_text);
  // Month-first dates land here: "Nov" sits in the day's place, so the two are exchanged and the
  // lookup tried once more.
  if (!month) {
    std::swap(day, month_text);
    month = month_number(month_text);
    if (!month) return std::nullopt;
  }
  drop_comma(day);
  // A colon marks the time, so a time found in the year's place trades with its neighbour. This
  // must happen before the year is tested for a leading digit.
  if (year.find(':') != std::string::npos && year.find(':') > 0) std::swap(year, time);
  drop_comma(year);
  // Handles a zone written before the year. "Nov 6 08:49:37 GMT 1994" has "GMT" as its year after
  // the previous swap, and this one brings 1994 back from the zone's place.
  if (year.empty() || !is_digit(year[0])) std::swap(year, zone);
  drop_comma(time);
  std::vector<std::string> clock;
  std::size_t start = 0;
  for (std::size_t colon; (colon = time.find(':', start)) != std::string::npos; start = colon + 1) {
    clock.push_back(time.substr(start, colon - start));
  }
  clock.push_back(time.substr(start));
  // Seconds may be left out: "10:18" is read as 10:18:00.
  if (clock.size() == 2) clock.emplace_back("0");
  if (clock.size() != 3 || !zone_is_utc(zone)) return std::nullopt;
  auto y = whole_number(year), d = whole_number(day);
  auto h = whole_number(clock[0]), m = whole_number(clock[1]), s = whole_number(clock[2]);
  if (!y || !d || !h || !m || !s) return std::nullopt;
  // Years 69 to 99 become 1969 to 1999, and 0 to 68 become 2000 to 2068. So "94" gives 1994.
  if (*y < 100) *y += *y > 68 ? 1900 : 2000;
  return utc_time(*y, *month, *d, *h, *m, *s);
}

// --- URLs ---

bool is_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }

// Leading blanks and control bytes go first, then each tab and line break wherever it stands, so "
// /a\tb" with a real tab becomes "/ab". Other blanks inside or at the end stay. The unsigned cast
// keeps bytes from 0x80 up from counting as below a space.
std::string without_tabs_and_breaks(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && static_cast<unsigned char>(text[start]) <= ' ') ++start;
  std::string clean;
  for (char c : text.substr(start)) {
    if (c != '\t' && c != '\r' && c != '\n') clean += c;
  }
  return clean;
}

// --- cookies ---

constexpr std::string_view reserved_attributes[] = {"expires", "path",    "comment",  "domain",  "max-age",
                                                    "secure",  "httponly", "version", "samesite"};

bool is_reserved(std::string_view key) {
  const std::string folded = lower(key);
  return std::find(std::begin(reserved_attributes), std::end(reserved_attributes), folded) !=
         std::end(reserved_attributes);
}

// Wider than what a cookie name may hold: it even takes "=", which is why match() looks for the
// shortest key. parse_cookies() applies the narrower is_legal_name_char() afterwards.
bool is_key_char(char c) {
  return is_word(c) || std::string_view("!#%&'~_`><@,:/$*+-.^|)(?}{=").find(c) != std::string_view::npos;
}
bool is_value_char(char c) { return is_key_char(c) || c == '[' || c == ']'; }
bool is_legal_name_char(char c) {
  return is_alpha(c) || is_digit(c) || std::string_view("!#$%&'*+-.^_`|~:").find(c) != std::string_view::npos;
}

// The key has at least one character. A missing value differs from an empty one: "a" has none,
// "a=" has "". `end` is the offset at which the next match should start, past the blanks or ";"
// that closed this item.
struct CookieItem {
  std::string key;
  std::optional<std::string> value;  // as written, quotes included
  std::size_t end = 0;
};

// Holds only a view, so the header text must outlive the scanner. Matching changes no state; the
// caller carries the position from one item's end to the next call.
class CookieScanner {
 public:
  // Every value run's end is found once, so that trying each "=" of a long key stays linear.
  explicit CookieScanner(std::string_view text) : text_(text), value_run_end_(text.size() + 1, text.size()) {
    // Goes backwards because each entry builds on the one after it. For "ab;c" the entries are 2,
    // 2, 2, 4, 4; the extra last one lets a value start at the very end of the text.
    for (std::size_t i = text.size(); i-- > 0;) {
      value_run_end_[i] = is_value_char(text[i]) ? value_run_end_[i + 1] : i;
    }
  }

  // The item that starts at `from`, as the standard cookie pattern matches it.
  std::optional<CookieItem> match(std::size_t from) const {
    std::size_t start = skip_spaces(from);
    std::size_t key_end = start;
    while (key_end < text_.size() && is_key_char(text_[key_end])) ++key_end;
    // The key is the shortest run of key characters after which the rest matches.
    for (std::size_t end = start + 1; end <= key_end; ++end) {
      // Built on demand, so key ends that fail cost no string copy.
      auto key = [&] { return std::string(text_.substr(start, end - start)); };
      // The form with a value has to be tried first: in "a =1" the blank after "a" would also
      // satisfy closing(), and the value would be lost.
      if (auto item = with_value(end)) return CookieItem{key(), item->first, item->second};
      if (auto close = closing(end)) return CookieItem{key(), std::nullopt, *close};
    }
    return std::nullopt;
  }

 private:
  std::size_t skip_spaces(std::size_t at) const {
    while (at < text_.size() && is_space(text_[at])) ++at;
    return at;
  }

  // Whitespace, ";" or the end must follow an item; the match takes them.
  std::optional<std::size_t> closing(std::size_t at) const {
    // A ";" after blanks is taken together with them, so the next item starts behind it. Without
    // blanks, ";" or the end at this point the item does not match.
    const std::size_t after = skip_spaces(at);
    if (after < text_.size() && text_[after] == ';') return after + 1;
    if (after == text_.size() || after > at) return after;
    return std::nullopt;
  }

  std::optional<std::pair<std::string, std::size_t>> with_value(std::size_t at) const {
    at = skip_spaces(at);
    if (at >= text_.size() || text_[at] != '=') return std::nullopt;
    // In `a= "b` the quote is never closed and no value form fits, so the fallback below yields an
    // empty value and the next match starts at the quote. That fallback can dereference closing()
    // because a skipped blank stands at value - 1.
    const std::size_t value = skip_spaces(at + 1);
    // The order counts. A plain run would stop at the first blank of an expiry date and be
    // accepted as "Wed,", so the date form comes before it. A candidate that closing() refuses
    // gives way to the next one.
    for (auto end : {quoted_end(value), expires_end(value), value_end(value)}) {
      if (!end) continue;
      if (auto close = closing(*end)) return std::pair{std::string(text_.substr(value, *end - value)), *close};
    }
    // Giving a blank back to the pattern leaves an empty value that a blank closes.
    if (value > at + 1) return std::pair{std::string(), *closing(value - 1)};
    return std::nullopt;
  }

  // Gives the offset behind the closing quote. A backslash takes the next character with it, so \"
  // does not end the value; a backslash at the end of the text or before a line feed makes the
  // form fail.
  std::optional<std::size_t> quoted_end(std::size_t at) const {
    if (at >= text_.size() || text_[at] != '"') return std::nullopt;
    for (std::size_t i = at + 1; i < text_.size(); ++i) {
      if (text_[i] == '"') return i + 1;
      if (text_[i] == '\\') {
        if (i + 1 >= text_.size() || text_[i + 1] == '\n') return std::nullopt;
        ++i;
      }
    }
    return std::nullopt;
  }

  // The one date form that may hold a comma and blanks: "Wed, 09 Jun 2021 10:18:14 GMT".
  std::optional<std::size_t> expires_end(std::size_t at) const {
    // Consumes exactly `count` accepted characters and gives the offset after them, or nothing.
    // The offset never passes the end of the text, so the substr() below cannot throw.
    auto run = [&](std::size_t i, std::size_t count, auto accept) -> std::optional<std::size_t> {
      for (std::size_t n = 0; n < count; ++n, ++i) {
        if (i >= text_.size() || !accept(text_[i])) return std::nullopt;
      }
      return i;
    };
    auto space = [](char c) { return is_space(c); };
    auto middle = [](char c) { return is_word(c) || is_space(c) || c == '-'; };
    auto clock = [](char c) { return is_digit(c) || c == ':'; };
    auto head = run(at, 3, is_word);
    if (!head || *head >= text_.size() || text_[*head] != ',') return std::nullopt;
    head = run(*head + 1, 1, space);
    // The part between weekday and clock may be 11, 10 or 9 characters, longest first: "09 Jun
    // 2021" has 11 and "09-Jun-21" has 9.
    for (std::size_t count = 11; head && count >= 9; --count) {
      auto i = run(*head, count, middle);
      if (i) i = run(*i, 1, space);
      if (i) i = run(*i, 8, clock);
      if (i) i = run(*i, 1, space);
      if (i && text_.substr(*i, 3) == "GMT" && closing(*i + 3)) return *i + 3;
    }
    return std::nullopt;
  }

  std::optional<std::size_t> value_end(std::size_t at) const { return value_run_end_[at]; }

  std::string_view text_;
  std::vector<std::size_t> value_run_end_;
};

// Text without a quote at both ends comes back unchanged. Inside quotes, a backslash with three
// octal digits becomes one byte: \073 gives 0 * 64 + 7 * 8 + 3 = 59, a semicolon. The first digit
// stops at 3 so that the largest, \377, is 255. Before other characters the backslash is dropped,
// and one at the very end is kept.
std::string unquote_cookie(const std::string& value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return value;
  std::string inner = value.substr(1, value.size() - 2), plain;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\' || i + 1 >= inner.size()) {
      plain += inner[i];
    } else if (i + 3 < inner.size() && inner[i + 1] >= '0' && inner[i + 1] <= '3' && inner[i + 2] >= '0' &&
               inner[i + 2] <= '7' && inner[i + 3] >= '0' && inner[i + 3] <= '7') {
      plain += static_cast<char>((inner[i + 1] - '0') * 64 + (inner[i + 2] - '0') * 8 + (inner[i + 3] - '0'));
      i += 3;
    } else {
      plain += inner[++i];
    }
  }
  return plain;
}

}  // namespace

std::string lower(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

std::string html_escape(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '&') escaped += "&amp;";
    else if (c == '<') escaped += "&lt;";
    else if (c == '>') escaped += "&gt;";
    else escaped += c;
  }
  return escaped;
}

// Brings the three forms to one token order before assemble_date() reads them. "Sunday, 06-Nov-94
// 08:49:37 GMT" loses its weekday, and its date splits at the dashes into "06", "Nov" and "94",
// which makes five tokens with time and zone.
std::optional<std::time_t> parse_http_date(std::string_view text) {
  auto data = date_tokens(text);
  if (data.empty()) return std::nullopt;
  const std::string first = lower(data[0]);
  const bool day_name = std::any_of(day_names.begin(), day_names.end(), [&](const char* name) {
    return first == lower(name);
  });
  // A first token ending in a comma is dropped whatever it says, and a short day name also without
  // one. The weekday is not compared with the date.
  if (first.back() == ',' || day_name) {
    data.erase(data.begin());
  } else if (const std::size_t comma = data[0].rfind(','); comma != std::string::npos) {
    // The weekday is glued to the day here: "Sun,06" is cut to "06".
    data[0].erase(0, comma + 1);
  }
  if (data.size() == 3) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t dash; (dash = data[0].find('-', start)) != std::string::npos; start = dash + 1) {
      parts.push_back(data[0].substr(start, dash - start));
    }
    parts.push_back(data[0].substr(start));
    // If the token does not split into exactly three parts, the data keeps its three tokens and
    // assemble_date() refuses it as too short.
    if (parts.size() == 3) {
      parts.insert(parts.end(), data.begin() + 1, data.end());
      data = std::move(parts);
    }
  }
  return assemble_date(std::move(data));
}

// --- Headers ---

std::optional<std::string> Headers::get(std::string_view name) const {
  // Names match without regard to case, and the first of several equal fields wins.
  const std::string folded = lower(name);
  for (const auto& [field, value] : fields_) {
    if (lower(field) == folded) return value;
  }
  return std::nullopt;
}

// Does not look for an existing field, so repeated names can stand side by side; set() is the call
// that leaves just one.
void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  // Folded before `name` is moved from, since the comparison is still needed for the final erase.
  const std::string folded = lower(name);
  auto same = [&](const auto& field) { return lower(field.first) == folded; };
  auto first = std::find_if(fields_.begin(), fields_.end(), same);
  if (first == fields_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  *first = {std::move(name), std::move(value)};
  // The first match keeps its place in the order with the new spelling and value; later fields of
  // the same name are removed. The search starts behind the first so the field just written
  // survives.
  fields_.erase(std::remove_if(first + 1, fields_.end(), same), fields_.end());
}

// --- Statuses and the error page ---

std::string reason(int status) {
  const Status* known = find_status(status);
  return known ? known->phrase : "";
}

// Builds the text from the tables above rather than the locale, so it reads the same everywhere.
// Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::time_t time) {
  std::tm parts{};
  gmtime_r(&time, &parts);
  std::string month = month_names[parts.tm_mon];
  month[0] = static_cast<char>(month[0] - 'a' + 'A');
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[parts.tm_wday], parts.tm_mday,
                month.c_str(), parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

Response error_page(int status, std::string_view message) {
  const Status* known = find_status(status);
  Response response;
  response.status = status;
  response.reason = message.empty() ? (known ? known->phrase : "???") : std::string(message);
  response.headers.add("Connection", "close");
  // 1xx, 204, 205 and 304 answers carry no body.
  if (status < 200 || status == 204 || status == 205 || status == 304) return response;
  // Escaped copies go into the page only; response.reason keeps the message as it was passed.
  const std::string shown = html_escape(response.reason);
  const std::string explanation = html_escape(known ? known->explanation : "???");
  // The first call only measures. The body then gets one byte more for the terminator that
  // snprintf writes, and pop_back() removes it before Content-Length is taken.
  const int size = std::snprintf(nullptr, 0, error_page_format, status, shown.c_str(), status, explanation.c_str());
  response.body.resize(static_cast<std::size_t>(size) + 1);
  std::snprintf(response.body.data(), response.body.size(), error_page_format, status, shown.c_str(), status,
                explanation.c_str());
  response.body.pop_back();
  response.headers.add("Content-Type", "text/html;charset=utf-8");
  response.headers.add("Content-Length", std::to_string(response.body.size()));
  return response;
}

// --- URLs ---

Url split_url(std::string_view text) {
  // The text is cut down step by step, so the order matters: scheme, then the part after "//",
  // then fragment, then query, and what is left is the path.
  Url url;
  std::string rest = without_tabs_and_breaks(text);
  const std::size_t colon = rest.find(':');
  // Without a leading letter, or with another character before the colon, there is no scheme and
  // the colon stays: "/a:b" is all path.
  if (colon != std::string::npos && colon > 0 && is_alpha(rest[0]) &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    url.scheme = lower(std::string_view(rest).substr(0, colon));
    rest.erase(0, colon + 1);
  }
  std::string netloc;
  if (rest.starts_with("//")) {
    // With none of "/", "?" and "#" present the search gives npos, and the minimum makes the rest
    // of the text the netloc.
    const std::size_t end = std::min(rest.find_first_of("/?#", 2), rest.size());
    netloc = rest.substr(2, end - 2);
    rest.erase(0, end);
  }
  // The fragment goes before the query because a "?" behind "#" belongs to it: "/p#a?b" has the
  // fragment "a?b" and no query.
  if (const std::size_t hash = rest.find('#'); hash != std::string::npos) {
    url.fragment = rest.substr(hash + 1);
    rest.erase(hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string::npos) {
    url.query = rest.substr(question + 1);
    rest.erase(question);
  }
  url.path = rest;

  // The last "@" ends the user part, while the first ":" inside it ends the user name, so a
  // password may contain colons. has_password tells "u:@h", with an empty password, from "u@h",
  // with none.
  if (const std::size_t at = netloc.rfind('@'); at != std::string::npos) {
    const std::string userinfo = netloc.substr(0, at);
    const std::size_t separator = userinfo.find(':');
    url.has_user = true;
    url.user = userinfo.substr(0, separator);
    url.has_password = separator != std::string::npos;
    if (url.has_password) url.password = userinfo.substr(separator + 1);
    netloc.erase(0, at + 1);
  }
  url.netloc = netloc;
  std::string host, port;
  // Colons inside brackets belong to the address, so the port is looked for only from the closing
  // bracket on: "[::1]:80" gives host "::1" and port "80".
  if (const std::size_t open = netloc.find('['); open != std::string::npos) {
    const std::string bracketed = netloc.substr(open + 1);
    const std::size_t close = bracketed.find(']');
    host = bracketed.substr(0, close);
    if (close != std::string::npos) {
      const std::size_t separator = bracketed.find(':', close);
      if (separator != std::string::npos) port = bracketed.substr(separator + 1);
    }
  } else {
    const std::size_t separator = netloc.find(':');
    host = netloc.substr(0, separator);
    if (separator != std::string::npos) port = netloc.substr(separator + 1);
  }
  // A zone index after "%" keeps its case; the address before it is folded.
  const std::size_t zone = host.find('%');
  url.host = lower(std::string_view(host).substr(0, zone)) + (zone == std::string::npos ? "" : host.substr(zone));
  // An empty port, as in "h:", is treated like none. The port is passed on as text, with no check
  // of digits or range here.
  if (!port.empty()) url.port = port;
  return url;
}

// Decodes in a single pass: "%41" gives 4 * 16 + 1 = 65, "A", but "%2541" gives "%41". A "%"
// without two hex digits after it is kept as it stands. The result may be any bytes, so
// parse_query() repairs invalid UTF-8 afterwards.
std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      decoded += plus_as_space && text[i] == '+' ? ' ' : text[i];
    }
  }
  return decoded;
}

// Only ASCII letters and digits pass by default; even "-", "." and "_" are encoded unless `safe`
// lists them. A space becomes "%20".
std::string percent_encode(std::string_view text, std::string_view safe) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) < 0x80 && (is_alpha(c) || is_digit(c))) || safe.find(c) != std::string_view::npos) {
      encoded += c;
    } else {
      // The unsigned value keeps both table indexes within 0 to 15 for bytes from 0x80 up.
      const auto byte = static_cast<unsigned char>(c);
      encoded += '%';
      encoded += digits[byte >> 4];
      encoded += digits[byte & 15];
    }
  }
  return encoded;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> parameters;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    // Fields are split at "&" and "=" before decoding, so an encoded "%26" or "%3D" stays part of
    // the data.
    const std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const std::size_t equals = field.find('=');
    // Fields without "=" or with an empty value are skipped: "a=1&b&c=" yields only a. An empty
    // key with a value is kept.
    if (equals == std::string_view::npos || equals + 1 == field.size()) continue;
    parameters.emplace_back(files::utf8_replace_invalid(percent_decode(field.substr(0, equals), true)),
                            files::utf8_replace_invalid(percent_decode(field.substr(equals + 1), true)));
  }
  return parameters;
}

// The first of several equal keys wins, and the name is compared with the decoded key. A parameter
// with an empty value counts as absent, since parse_query() leaves it out.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  for (auto& [key, value] : parse_query(query)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

// Collects cookies in order and builds the map only at the end, because one item that breaks the
// rules below discards the whole header, including cookies already read.
std::map<std::string, std::string> parse_cookies(std::string_view header) {
  const CookieScanner scanner(header);
  std::vector<std::pair<std::string, std::string>> cookies;
  std::size_t at = 0;
  while (at < header.size()) {
    auto item = scanner.match(at);
    if (!item) break;  // what came before still counts, as the standard parser has it
    // An item takes at least one key character, so the position moves forward and the loop ends.
    at = item->end;
    // Before the first cookie, "$" names such as "$Version" are skipped. After it, the rest of the
    // name must be a reserved attribute, or the header is refused.
    if (item->key[0] == '$') {
      if (!cookies.empty() && !is_reserved(std::string_view(item->key).substr(1))) return {};
      continue;
    }
    if (is_reserved(item->key)) {
      const std::string folded = lower(item->key);
      const bool flag = folded == "secure" || folded == "httponly";
      // An attribute needs a cookie before it, and only the two flags may lack a value: "a=1;
      // secure" is accepted, while "a=1; path" and "path=/; a=1" give an empty map.
      if (cookies.empty() || (!item->value && !flag)) return {};
      continue;
    }
    if (!item->value) return {};
    if (!std::all_of(item->key.begin(), item->key.end(), is_legal_name_char)) return {};
    cookies.emplace_back(std::move(item->key), unquote_cookie(*item->value));
  }
  std::map<std::string, std::string> jar;
  // The last of several equal names wins: "a=1; a=2" gives 2, the opposite of query_value().
  for (auto& [name, value] : cookies) jar[name] = std::move(value);
  return jar;
}

}  // namespace quorvel::platform::http
