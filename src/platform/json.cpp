/*
 * Turns Json values into text and text into Json values, with small helpers for looking inside a
 * parsed value. Writing goes through Writer, which walks a value recursively and appends to one
 * string, giving up by exception when that string passes a limit. Reading goes through Reader, a
 * recursive-descent parser whose methods share one position in the text and report bad input as a
 * UserError with line and column. The functions after the unnamed namespace wrap these two
 * classes, so each call builds its own Writer or Reader and no parsing or writing state outlives
 * it.
 */
#include "platform/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace quorvel::platform {
namespace {

// A unit of at most 0xFFFF gives six characters and the terminator, which fit the eight bytes;
// larger code points must be split into two units by the caller.
void append_escape(std::string& out, unsigned unit) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
  out += buffer;
}

// Printable ASCII other than the quote and the backslash: written as it stands in every style.
bool plain(char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

// Copies runs of plain characters in one append and decodes the rest one code point at a time.
// Invalid UTF-8 throws after part of the text may already be in out, so the caller must drop out
// on failure.
void append_string(std::string& out, std::string_view text, bool ascii) {
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t run = pos;
    while (run < text.size() && plain(text[run])) ++run;
    if (run > pos) {
      out.append(text.substr(pos, run - pos));
      pos = run;
      continue;
    }
    const utf8::Step step = utf8::step(text, pos);
    if (!step.valid) throw UserError("A text value is not valid UTF-8 and cannot be written as JSON.");
    const char32_t c = step.code_point;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || (ascii && c > 0x7E && c <= 0xFFFF)) {
          append_escape(out, c);
        } else if (ascii && c > 0xFFFF) {
          // JSON escapes hold 16 bits, so a larger code point becomes a surrogate pair. U+1F600
          // gives offset 0xF600, whose upper bits 0x3D make d83d and lower ten bits 0x200 make
          // de00.
          const char32_t offset = c - 0x10000;
          append_escape(out, 0xD800 + (offset >> 10));
          append_escape(out, 0xDC00 + (offset & 0x3FF));
        } else {
          out.append(text.substr(pos, step.length));
        }
    }
    pos += step.length;
  }
  out += '"';
}

// The text of a float as the reference writer's repr gives it: the shortest digits
// that read back the same, positional while the decimal exponent is in [-4, 16).
void append_float(std::string& out, double value) {
  // NaN and the infinities must leave here, because the code below relies on finding digits and an
  // exponent.
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buffer[64];
  // Without a precision argument to_chars gives the shortest digits that round-trip. 1234.5 comes
  // out as 1.2345e+03, which the next steps split into digits 12345 and exponent 3.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, result.ptr - buffer);
  if (scientific.front() == '-') {
    out += '-';
    scientific.remove_prefix(1);
  }
  const std::size_t e = scientific.find('e');
  std::string digits(scientific.substr(0, e));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(std::string(scientific.substr(e + 1)));
  const int count = static_cast<int>(digits.size());
  // Exponent form has a sign and at least two exponent digits: 1e16 becomes 1e+16 and 0.00000015
  // becomes 1.5e-07.
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (count > 1) out += '.' + digits.substr(1);
    char tail[16];
    std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += tail;
  } else if (exponent < 0) {
    // 0.0012 has digits 12 and exponent -3, so two zeros go between the point and the digits.
    out += "0." + std::string(-exponent - 1, '0') + digits;
  } else if (exponent + 1 >= count) {
    // All digits stand left of the point: 1500 has digits 15 and exponent 3, so two zeros are
    // added, giving 1500.0. The closing .0 makes Reader take the number back as a float, not an
    // integer.
    out += digits + std::string(exponent + 1 - count, '0') + ".0";
  } else {
    // The point falls inside the digits: 12345 with exponent 3 splits after four digits into
    // 1234.5.
    out += digits.substr(0, exponent + 1) + '.' + digits.substr(exponent + 1);
  }
}

// Thrown by a Writer whose text has grown past its limit.
struct TooLong {};

// Holds the text of one value while it is built. write() calls itself through write_array() and
// write_object(), and the text is collected with take() once the outermost write() has returned.
class Writer {
 public:
  Writer(Style style, std::size_t limit) : style_(style), limit_(limit) {}

  // The level sets only the indentation of nested lines; the outermost value starts at 0.
  void write(const Json& value, int level) {
    switch (value.type()) {
      case Json::value_t::null: out_ += "null"; break;
      case Json::value_t::boolean: out_ += value.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: append_integer(value.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: append_integer(value.get<std::uint64_t>()); break;
      case Json::value_t::number_float: append_float(out_, value.get<double>()); break;
      // A string is appended whole before the limit is tested, so the text can pass the limit by
      // that string's length before writing stops.
      case Json::value_t::string: append_string(out_, value.get_ref<const std::string&>(), style_.ascii); break;
      case Json::value_t::array: write_array(value, level); break;
      case Json::value_t::object: write_object(value, level); break;
      default: throw UserError("A binary value cannot be written as JSON.");
    }
    check();
  }

  // Moves the text out, so it is to be called once, after writing is done.
  std::string take() { return std::move(out_); }

 private:
  void write_array(const Json& value, int level) {
    // An empty array stays on one line even in an indented style; the same holds for an empty
    // object.
    if (value.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const Json& item : value) {
      separate(first, level + 1);
      write(item, level + 1);
    }
    // The closing bracket goes on a line of its own at the array's own level, one step left of its
    // items.
    newline(level);
    out_ += ']';
  }

  template <typename Integer>
  void append_integer(Integer value) {
    // Room for the longest cases, 20 digits unsigned or a sign and 19 digits, so to_chars cannot
    // run out of space here.
    char buffer[24];
    out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  }

  void write_object(const Json& value, int level) {
    if (value.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    // Shared by the sorted and unsorted loops so that both lay out members alike; first is
    // captured by reference and carries over from one member to the next.
    auto member = [&](const std::string& key, const Json& item) {
      separate(first, level + 1);
      append_string(out_, key, style_.ascii);
      out_ += style_.tight ? ":" : ": ";
      write(item, level + 1);
    };
    if (style_.sorted) {
      // Sorts pointers rather than copies of the members. They stay valid because the value is not
      // changed while it is written.
      std::vector<std::pair<const std::string*, const Json*>> members;
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      // UTF-8 byte order is code-point order, so a plain byte comparison sorts as the reference does.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      for (const auto& [key, item] : members) member(*key, *item);
    } else {
      for (auto it = value.begin(); it != value.end(); ++it) member(it.key(), it.value());
    }
    newline(level);
    out_ += '}';
  }

  void separate(bool& first, int level) {
    // The space after a comma is written only when the items share a line and the style is not
    // tight: [1, 2] against [1,2]. In an indented style a line break follows, so a space would
    // trail at the line's end.
    if (!first) out_ += (style_.tight || style_.indent >= 0) ? "," : ", ";
    first = false;
    newline(level);
  }

  void newline(int level) {
    // A negative indent means everything on one line, while an indent of 0 still breaks lines but
    // adds no spaces.
    if (style_.indent < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(style_.indent) * level, ' ');
    check();
  }

  // Indentation can make the text of a small value many times its size, so the limit
  // is tested as the text grows, not once it is whole.
  void check() const {
    // Text of exactly the limit passes. A limit of npos can never be exceeded, which is how the
    // unlimited json_text() turns the test off.
    if (out_.size() > limit_) throw TooLong{};
  }

  Style style_;
  std::size_t limit_;
  std::string out_;
};

// Copying, comparing and writing a value recurse once per level, so a deeper text from
// outside could exhaust a thread's stack long before any size limit applies.
constexpr int nesting_limit = 1000;

// The standard JSON reader of the stored files: the words NaN, Infinity and -Infinity
// are numbers, and a number past the range of a double reads as an infinity (or, below
// it, as zero) rather than failing, so one stored value can never make a whole file
// or record unreadable. A repeated member name keeps its first place and its last value.
class Reader {
 public:
  // Only a view of the text is kept, so the text must outlive the Reader. A leading byte-order
  // mark is skipped here; callers that refuse one must test for it first.
  Reader(std::string_view text, bool lone_surrogates) : text_(text), lone_surrogates_(lone_surrogates) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  // Accepts exactly one value with optional white space around it, so "1 2" fails at the 2.
  Json document() {
    Json value = read(0);
    skip_space();
    if (pos_ < text_.size()) fail("unexpected text after the value");
    return value;
  }

 private:
  // Chooses the method from the first character after white space. The depth counts the containers
  // already open, so scalars never touch the nesting limit.
  Json read(int depth) {
    skip_space();
    if (pos_ >= text_.size()) fail("unexpected end of input; expected a value");
    switch (text_[pos_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return Json(string());
      case 't': return word("true", Json(true));
      case 'f': return word("false", Json(false));
      case 'n': return word("null", Json(nullptr));
      case 'N': return word("NaN", Json(std::numeric_limits<double>::quiet_NaN()));
      case 'I': return word("Infinity", Json(std::numeric_limits<double>::infinity()));
      default:
        // A minus sign can open either a number or -Infinity, so the second character must be
        // looked at before number() takes the sign.
        if (text_.substr(pos_).starts_with("-I"))
          return word("-Infinity", Json(-std::numeric_limits<double>::infinity()));
        return number();
    }
  }

  // The outermost container has depth 1, so 1000 nested levels are accepted and the 1001st is
  // refused before anything inside it is read.
  static void enter(int depth) {
    if (depth > nesting_limit) throw UserError("JSON text is nested more than 1000 levels deep.");
  }

  Json array(int depth) {
    enter(depth);
    ++pos_;
    Json value = Json::array();
    skip_space();
    // The empty array is settled before the loop. Inside it an element must follow each comma, so
    // [1,] fails when read() meets the bracket.
    if (take(']')) return value;
    for (;;) {
      value.push_back(read(depth));
      skip_space();
      if (take(',')) continue;
      if (take(']')) return value;
      fail("expected ',' or ']' after an array element");
    }
  }

  Json object(int depth) {
    enter(depth);
    ++pos_;
    Json value = Json::object();
    skip_space();
    // As with arrays, an empty object ends here, and a closing brace straight after a comma is
    // refused because a quoted name is expected.
    if (take('}')) return value;
    for (;;) {
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != '"') fail("expected a member name in quotes");
      std::string key = string();
      skip_space();
      if (!take(':')) fail("expected ':' after a member name");
      // Indexing by the name finds an existing member or adds one, so in {"a":1,"a":2} the second
      // assignment replaces the 1.
      value[key] = read(depth);
      skip_space();
      if (take(',')) continue;
      if (take('}')) return value;
      fail("expected ',' or '}' after an object member");
    }
  }

  // Starts on the opening quote and ends just past the closing one; used for both values and
  // member names.
  std::string string() {
    ++pos_;
    std::string out;
    for (;;) {
      std::size_t start = pos_;
      while (pos_ < text_.size() && plain(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      out.append(text_.substr(start, pos_ - start));
      if (pos_ >= text_.size()) fail("unexpected end of input inside a string");
      // Read as unsigned, since bytes of 0x80 and up could otherwise be negative and be mistaken
      // for control characters.
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        escape(out);
      } else if (c < 0x20) {
        fail("a control character in a string must be escaped");
      } else {
        const utf8::Step step = utf8::step(text_, pos_);
        if (!step.valid) fail("a string is not valid UTF-8");
        out.append(text_.substr(pos_, step.length));
        pos_ += step.length;
      }
    }
  }

  // Within Reader this hides the function of the same name above. It also takes DEL, because only
  // bytes below 0x20 are barred from a string as control characters.
  static bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

  // Starts on the backslash and leaves the position just past the whole escape, including the
  // second half of a surrogate pair.
  void escape(std::string& out) {
    ++pos_;
    if (pos_ >= text_.size()) fail("unexpected end of input inside a string");
    switch (text_[pos_++]) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      // Steps back so that the reported column is that of the bad character, not the one after it.
      default: --pos_; fail("invalid escape in a string");
    }
    char32_t unit = hex_unit();
    // The replacement, U+FFFD, lies outside the high surrogate range, so it skips the pairing
    // below and is encoded directly.
    if (unit >= 0xDC00 && unit <= 0xDFFF) unit = lone_surrogate("a low surrogate escape must follow a high one");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const std::size_t high_end = pos_;
      char32_t low = 0;
      if (text_.substr(pos_).starts_with("\\u")) {
        pos_ += 2;
        low = hex_unit();
      }
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: d83d and de00 give 0x10000 + (0x3D << 10) + 0x200, which is
        // U+1F600.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      } else {
        unit = lone_surrogate("a high surrogate escape must be followed by a low one");
        pos_ = high_end;  // whatever followed is read again on its own
      }
    }
    out += utf8::encode(unit);
  }

  // U+FFFD in place of a surrogate escape without its partner, where that is allowed.
  char32_t lone_surrogate(const char* reason) {
    if (!lone_surrogates_) fail(reason);
    return 0xFFFD;
  }

  char32_t hex_unit() {
    char32_t unit = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      // The end of the text stands in as a zero character, which is no hexadecimal digit, so a
      // cut-off escape fails in the same way as a wrong one.
      const char c = pos_ < text_.size() ? text_[pos_] : '\0';
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) fail("\\u must be followed by four hexadecimal digits");
      unit = unit * 16 + static_cast<char32_t>(digit);
    }
    return unit;
  }

  // Tests only that the text starts with the spelling. Anything glued on, as in truex, is refused
  // by the caller, which expects a separator, a closing bracket or the end.
  Json word(std::string_view spelling, Json value) {
    if (!text_.substr(pos_).starts_with(spelling)) fail("invalid literal");
    pos_ += spelling.size();
    return value;
  }

  // Checks the JSON grammar by hand first and converts afterwards, so a failed conversion below
  // can only mean that the number is out of range.
  Json number() {
    const std::size_t start = pos_;
    const bool negative = take('-');
    // Nothing is consumed after a leading zero, so 012 reads as 0 and the caller then refuses the
    // 12.
    if (!take('0')) {
      if (!digit()) fail("invalid literal");
      digits();
    }
    bool integral = true;
    if (take('.')) {
      if (!digit()) fail("expected a digit after the decimal point");
      digits();
      integral = false;
    }
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digit()) fail("expected a digit in the exponent");
      digits();
      integral = false;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    const char* first = token.data();
    const char* last = first + token.size();
    // Integers keep their exact value while it fits; larger ones read as floats.
    if (integral && negative) {
      std::int64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) return Json(value);
    } else if (integral) {
      // Non-negative integers fit up to 18446744073709551615; one more falls through and is read
      // as a double. Negative ones do so below -9223372036854775808.
      std::uint64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) return Json(value);
    }
    double value = 0;
    if (std::from_chars(first, last, value).ec == std::errc()) return Json(value);
    // from_chars reports too large and too small with the same error and leaves the value alone,
    // so the token itself must tell which it was.
    const double magnitude = overflows(token) ? std::numeric_limits<double>::infinity() : 0.0;
    return Json(negative ? -magnitude : magnitude);
  }

  // For a number out of a double's range: whether it lies above it (rather than below),
  // that is whether its first significant digit stands left of the decimal point once
  // the exponent is applied.
  static bool overflows(std::string_view token) {
    if (token.front() == '-') token.remove_prefix(1);
    const std::size_t e = token.find_first_of("eE");
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view power = token.substr(e + 1);
      const bool down = power.front() == '-';
      if (power.front() == '-' || power.front() == '+') power.remove_prefix(1);
      // Capped at each digit, so an exponent of any length cannot overflow the arithmetic.
      for (char c : power) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
      if (down) exponent = -exponent;
    }
    const std::string_view mantissa = token.substr(0, e);
    // Without a decimal point, the point is taken to stand at the end of the mantissa.
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    // A mantissa of zeros alone is zero whatever its exponent.
    if (first == std::string_view::npos) return false;
    // The place counts from the point: 123e400 has place 3, and 400 + 3 is above zero, so it is an
    // infinity. 0.001e-400 has place -2, and the sum of -402 makes it zero.
    const long long place =
        first < point ? static_cast<long long>(point - first) : 1 - static_cast<long long>(first - point);
    return exponent + place > 0;
  }

  bool digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  void digits() {
    while (digit()) ++pos_;
  }
  // Moves on only when the character matches, so callers can try alternatives one after another.
  bool take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  void skip_space() {
    while (pos_ < text_.size() && std::string_view(" \t\n\r").find(text_[pos_]) != std::string_view::npos) ++pos_;
  }

  // The reason and the place, never the text itself: it may hold part of a credential.
  [[noreturn]] void fail(const std::string& reason) const {
    // Lines and columns are worked out only on failure by scanning from the start. Columns count
    // bytes from 1, not characters, and a skipped byte-order mark counts towards the first line.
    const std::size_t at = std::min(pos_, text_.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at; ++i)
      if (text_[i] == '\n') ++line, line_start = i + 1;
    throw UserError("parse error at line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1) +
                    ": " + reason);
  }

  std::string_view text_;
  bool lone_surrogates_;
  // Index of the next unread byte, shared by all the parsing methods. It only moves forward,
  // except for the two steps back in escape().
  std::size_t pos_ = 0;
};

}  // namespace

void append_json_string(std::string& out, std::string_view text, bool ascii) { append_string(out, text, ascii); }

std::string json_text(const Json& value, Style style) {
  Writer writer(style, std::string::npos);
  writer.write(value, 0);
  return writer.take();
}

// Gives nothing when the text would be longer than the limit. A UserError for a value that cannot
// be written still reaches the caller.
std::optional<std::string> json_text(const Json& value, Style style, std::size_t limit) {
  Writer writer(style, limit);
  try {
    writer.write(value, 0);
  } catch (const TooLong&) {
    return std::nullopt;
  }
  return writer.take();
}

Json parse_json(std::string_view text, Surrogates surrogates) {
  return Reader(text, surrogates == Surrogates::replaced).document();
}

Json parse_json_text(std::string_view text) {
  // Must come before parsing, since Reader would skip the mark without complaint.
  if (text.starts_with("\xEF\xBB\xBF")) throw UserError("Unexpected UTF-8 byte-order mark at line 1, column 1.");
  return parse_json(text);
}

std::string failure_text(const std::exception& failure, std::string_view shape) {
  // For a library exception the caller's own wording is used in place of the library's message.
  if (dynamic_cast<const Json::exception*>(&failure)) return std::string(shape);
  if (const auto* system = dynamic_cast<const std::filesystem::filesystem_error*>(&failure))
    return files::describe(*system);
  return failure.what();
}

Json read_json_file(const std::filesystem::path& path) { return parse_json(files::read_file(path)); }

Json read_json_file(const std::filesystem::path& path, const Json& fallback) {
  // The fallback serves only when no text comes back for the path; a file that is there but
  // malformed still throws.
  auto text = files::read_file_if_exists(path);
  return text ? parse_json(*text) : fallback;
}

const Json& member(const Json& object, const std::string& key) {
  // One shared null serves every miss, so a reference can be returned in all cases. A reference to
  // a found member lasts only as long as the object passed in.
  static const Json none;
  if (!object.is_object()) return none;
  auto found = object.find(key);
  return found == object.end() ? none : *found;
}

// A missing member, a member of another type and a value that is not an object all give empty
// text, so callers cannot tell them apart.
std::string text_member(const Json& object, const std::string& key) {
  if (!object.is_object()) return "";
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  // NaN compares unequal to zero and so counts as true.
  if (value.is_number()) return value.get<double>() != 0;
  // The library counts no text as empty, so the empty text is asked for here.
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.is_null() && !value.empty();
}

const Json& required(const Json& body, const std::string& key) {
  // The test must come first, because indexing a const Json by a missing key is not allowed. A
  // body that is not an object contains no key and throws as well; a member holding null counts as
  // present.
  if (!body.contains(key)) throw NotFound(key);
  return body[key];
}

// Gives the version plus one, so both 3 and 3.0 give 4. Text, null, 3.5 or a version already at
// the highest value throws with the caller's message.
std::int64_t next_version(const Json& version, const std::string& damaged) {
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  constexpr double exact = 9007199254740992.0;  // 2^53: every whole number below it is a double
  // Asked first because the library also counts unsigned numbers as integers, and reading a large
  // one as signed before comparing would change its value.
  if (version.is_number_unsigned()) {
    if (version.get<std::uint64_t>() < static_cast<std::uint64_t>(highest)) return version.get<std::int64_t>() + 1;
  } else if (version.is_number_integer()) {
    if (version.get<std::int64_t>() < highest) return version.get<std::int64_t>() + 1;
  } else if (version.is_number_float()) {
    // A whole number written as 3.0 is still a count.
    const double value = version.get<double>();
    // NaN fails the first test because it equals nothing, and an infinity passes it but fails the
    // second. The bound also keeps the cast within range.
    if (std::trunc(value) == value && std::fabs(value) < exact) return static_cast<std::int64_t>(value) + 1;
  }
  throw UserError(damaged);
}

// Defined as the negation of equality, so a value holding NaN differs even from itself.
bool differ(const Json& a, const Json& b) { return !(a == b); }

}  // namespace quorvel::platform
