#include "platform/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace quorvel::platform {
namespace {

void append_escape(std::string& out, unsigned unit) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
  out += buffer;
}

void append_string(std::string& out, std::string_view text, bool ascii) {
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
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
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buffer[64];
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
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (count > 1) out += '.' + digits.substr(1);
    char tail[16];
    std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += tail;
  } else if (exponent < 0) {
    out += "0." + std::string(-exponent - 1, '0') + digits;
  } else if (exponent + 1 >= count) {
    out += digits + std::string(exponent + 1 - count, '0') + ".0";
  } else {
    out += digits.substr(0, exponent + 1) + '.' + digits.substr(exponent + 1);
  }
}

class Writer {
 public:
  explicit Writer(Style style) : style_(style) {}

  void write(const Json& value, int level) {
    switch (value.type()) {
      case Json::value_t::null: out_ += "null"; break;
      case Json::value_t::boolean: out_ += value.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: out_ += std::to_string(value.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: out_ += std::to_string(value.get<std::uint64_t>()); break;
      case Json::value_t::number_float: append_float(out_, value.get<double>()); break;
      case Json::value_t::string: append_string(out_, value.get_ref<const std::string&>(), style_.ascii); break;
      case Json::value_t::array: write_array(value, level); break;
      case Json::value_t::object: write_object(value, level); break;
      default: throw UserError("A binary value cannot be written as JSON.");
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void write_array(const Json& value, int level) {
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
    newline(level);
    out_ += ']';
  }

  void write_object(const Json& value, int level) {
    if (value.empty()) {
      out_ += "{}";
      return;
    }
    std::vector<std::pair<const std::string*, const Json*>> members;
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
    // UTF-8 byte order is code-point order, so a plain byte comparison sorts as the reference does.
    if (style_.sorted) {
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, item] : members) {
      separate(first, level + 1);
      append_string(out_, *key, style_.ascii);
      out_ += style_.tight ? ":" : ": ";
      write(*item, level + 1);
    }
    newline(level);
    out_ += '}';
  }

  void separate(bool& first, int level) {
    if (!first) out_ += (style_.tight || style_.indent >= 0) ? "," : ", ";
    first = false;
    newline(level);
  }

  void newline(int level) {
    if (style_.indent < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(style_.indent) * level, ' ');
  }

  Style style_;
  std::string out_;
};

// Copying, comparing and writing a value recurse once per level, so a deeper text from
// outside could exhaust a thread's stack long before any size limit applies.
constexpr int nesting_limit = 1000;

void check_nesting(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > nesting_limit) throw UserError("JSON text is nested more than 1000 levels deep.");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

}  // namespace

std::string json_text(const Json& value, Style style) {
  Writer writer(style);
  writer.write(value, 0);
  return writer.take();
}

Json parse_json(std::string_view text) {
  check_nesting(text);
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& error) {
    // The reader's message quotes the text it last read, which may be part of a
    // credential: keep only where and why the text is not JSON.
    std::string message = error.what();
    message = message.substr(0, message.find("; last read:"));
    throw UserError(message.substr(message.find("] ") == std::string::npos ? 0 : message.find("] ") + 2));
  }
}

Json read_json_file(const std::filesystem::path& path) { return parse_json(files::read_file(path)); }

Json read_json_file(const std::filesystem::path& path, const Json& fallback) {
  auto text = files::read_file_if_exists(path);
  return text ? parse_json(*text) : fallback;
}

std::string text_member(const Json& object, const std::string& key) {
  if (!object.is_object()) return "";
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  // The library counts no text as empty, so the empty text is asked for here.
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.is_null() && !value.empty();
}

const Json& required(const Json& body, const std::string& key) {
  if (!body.contains(key)) throw NotFound(key);
  return body[key];
}

}  // namespace quorvel::platform
