#include "platform/text.h"

#include <cstdint>

namespace quorvel::platform::text {

namespace {

// The code point starting at `at` and its byte length; an invalid lead byte stands alone.
std::pair<std::uint32_t, std::size_t> decode(std::string_view s, std::size_t at) {
  auto lead = static_cast<unsigned char>(s[at]);
  std::size_t size = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (at + size > s.size()) size = 1;
  if (size == 1) return {lead, 1};
  std::uint32_t code = lead & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i) code = (code << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  return {code, size};
}

bool white(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::size_t length(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < utf8.size(); at += decode(utf8, at).second) ++count;
  return count;
}

std::string trim(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    auto [code, size] = decode(utf8, begin);
    if (!white(code)) break;
    begin += size;
  }
  std::size_t end = begin;
  for (std::size_t at = begin; at < utf8.size();) {
    auto [code, size] = decode(utf8, at);
    at += size;
    if (!white(code)) end = at;
  }
  return std::string(utf8.substr(begin, end - begin));
}

}  // namespace quorvel::platform::text
