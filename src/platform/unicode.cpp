#include "platform/unicode.h"

#include <cstdint>
#include <vector>

#include "platform/errors.h"

namespace quorvel::platform::unicode {

namespace {

struct CodePoint {
  std::uint32_t value;
  std::size_t offset;
  std::size_t size;
};

std::vector<CodePoint> decode(std::string_view text) {
  std::vector<CodePoint> points;
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t size = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (size == 0 || i + size > text.size()) throw UserError("The text is not valid UTF-8.");
    std::uint32_t value = size == 1 ? lead : lead & (0xFF >> (size + 1));
    for (std::size_t k = 1; k < size; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) throw UserError("The text is not valid UTF-8.");
      value = (value << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[size] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      throw UserError("The text is not valid UTF-8.");
    }
    points.push_back({value, i, size});
    i += size;
  }
  return points;
}

bool white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::size_t length(std::string_view text) { return decode(text).size(); }

std::string trim(std::string_view text) {
  auto points = decode(text);
  std::size_t first = 0;
  std::size_t last = points.size();
  while (first < last && white_space(points[first].value)) ++first;
  while (last > first && white_space(points[last - 1].value)) --last;
  if (first == last) return {};
  auto begin = points[first].offset;
  auto end = points[last - 1].offset + points[last - 1].size;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace quorvel::platform::unicode
