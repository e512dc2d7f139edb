/*
 * Checks the text that reaches agents: the length of a message, and the format, size and digest of
 * a planning context. `service::repository_source()` is the shared switch: it raises the message
 * limit, permits a planning context and makes `capabilities` answer at all. Lengths of messages
 * are counted in code points, the size of a context in bytes.
 */
#include "hub/tamsoric_context.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "service/project_files.h"

namespace quorvel::hub::tamsoric_context {

namespace {

// Code points of the UTF-8 text; invalid bytes count as one character each.
std::vector<char32_t> code_points(const std::string& text) {
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    // The leading bits give the sequence length: 110 means two bytes, 1110 three, 11110 four.
    // Anything else, a stray continuation byte included, stands alone.
    int length = byte < 0x80 ? 1 : byte >> 5 == 6 ? 2 : byte >> 4 == 14 ? 3 : byte >> 3 == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, so the loop below never
    // reads past the end.
    if (i + length > text.size()) length = 1;
    // The shift leaves just the payload bits of the first byte: for C3 A9 the mask is 1F, giving
    // 3, and the next byte makes it E9.
    char32_t point = length == 1 ? byte : byte & (0x7F >> length);
    for (int k = 1; k < length; ++k) point = point << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    points.push_back(point);
    i += length;
  }
  return points;
}

// The characters that trimming removes: the Unicode white space.
bool blank(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string with_separators(std::size_t number) {
  auto digits = std::to_string(number);
  // The size is cast before the subtraction, as an unsigned result would wrap for one or two
  // digits. 1000000 gets a comma at 4, then at 1; stopping at 0 keeps 100 free of a leading comma.
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits;
}

}  // namespace

void validate_agent_message(const Json& text) {
  std::size_t limit = service::repository_source() ? AGENT_MAX_CHARS : 10'000;
  if (text.is_string()) {
    auto points = code_points(text.get<std::string>());
    std::size_t first = 0, last = points.size();
    while (first < last && blank(points[first])) ++first;
    while (last > first && blank(points[last - 1])) --last;
    // Text of white space alone leaves both ends equal and is refused. Trimming serves the count
    // only; the message itself is not changed.
    if (last > first && last - first <= limit) return;
  }
  throw UserError("Enter a message up to " + with_separators(limit) + " characters.");
}

Json read(const Json& body) {
  const auto& value = platform::member(body, "tamsoricContext");
  // Returned before the switch is consulted, so requests without a context work with the
  // extensions off.
  if (value.is_null()) return nullptr;
  if (!service::repository_source()) throw UserError("Extended planning context is not enabled on this runtime.");
  if (!value.is_object() || platform::member(value, "format") != FORMAT) throw UserError("Invalid planning context format.");
  const auto& content = platform::member(value, "content");
  if (!content.is_string()) throw UserError("Planning context must contain text.");
  const auto& text = content.get_ref<const std::string&>();
  const auto points = code_points(text);
  // Also true for empty text, which is refused here.
  if (std::all_of(points.begin(), points.end(), blank)) throw UserError("Planning context must contain text.");
  if (text.size() > MAX_BYTES) throw UserError("Planning context exceeds the supported document size.");
  // The digest covers the UTF-8 bytes of the content exactly as parsed, untrimmed, so a change in
  // white space alone fails too.
  if (platform::member(value, "sha256") != platform::crypto::sha256_hex(text))
    throw UserError("Planning context integrity check failed. Nothing was started.");
  return content;
}

Json capabilities() {
  if (!service::repository_source()) return nullptr;
  return {{"format", FORMAT}, {"maxBytes", MAX_BYTES}, {"agentMessageMaxChars", AGENT_MAX_CHARS}, {"chatModelSelection", true}};
}

}  // namespace quorvel::hub::tamsoric_context
