/*
 * Counts, cuts and rewrites UTF-8 text by scanning its bytes, without decoding code point values
 * or keeping state between calls. Slicing relies on byte_index to turn a code point position into
 * a byte position; trimming, removing and folding rely on space_at to measure one white space
 * character at an end. Slices and trimmed text are views into the caller's bytes, which must
 * outlive them, while the other rewrites return new strings.
 */
#include "platform/text.h"

#include <array>

namespace quorvel::platform::text {

namespace {

// The top two bits of a continuation byte are 10, so 0xA9 matches and the lead byte 0xC3 does not.
bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The byte index of code point number `index`, or the size when the text is shorter.
std::size_t byte_index(std::string_view text, std::size_t index) {
  std::size_t position = 0;
  while (position < text.size() && index > 0) {
    // The first byte is passed unchecked, so every round advances even on a stray continuation
    // byte.
    ++position;
    while (position < text.size() && continuation(static_cast<unsigned char>(text[position]))) ++position;
    --index;
  }
  return position;
}

// The white space of Unicode (Zs, and the line and paragraph separators) beyond ASCII, as UTF-8.
constexpr std::array<std::string_view, 19> unicode_spaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1C' && c <= '\x1F'); }

// The byte length of the white space character at the front (or back) of `text`, 0 when none.
std::size_t space_at(std::string_view text, bool front) {
  if (text.empty()) return 0;
  if (ascii_space(front ? text.front() : text.back())) return 1;
  for (auto space : unicode_spaces)
    if (front ? text.starts_with(space) : text.ends_with(space)) return space.size();
  return 0;
}

}  // namespace

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char byte : text) count += continuation(byte) ? 0 : 1;
  return count;
}

std::string_view code_point_slice(std::string_view text, std::size_t offset, std::size_t count) {
  std::size_t begin = byte_index(text, offset);
  // byte_index never exceeds the size, so substr cannot throw for an offset past the end.
  std::string_view rest = text.substr(begin);
  return rest.substr(0, byte_index(rest, count));
}

std::string_view trim(std::string_view text) {
  while (std::size_t size = space_at(text, true)) text.remove_prefix(size);
  while (std::size_t size = space_at(text, false)) text.remove_suffix(size);
  return text;
}

std::string universal_newlines(std::string_view text) {
  std::string lines;
  lines.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      lines += text[i];
      continue;
    }
    lines += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return lines;
}

std::string remove_spaces(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  while (!text.empty()) {
    if (std::size_t size = space_at(text, true)) {
      text.remove_prefix(size);
      continue;
    }
    // Copying single bytes cannot split a character: each listed space starts with a lead byte, so
    // none matches at a continuation byte.
    kept += text.front();
    text.remove_prefix(1);
  }
  return kept;
}

std::string fold_spaces(std::string_view text) {
  text = trim(text);
  std::string folded;
  folded.reserve(text.size());
  bool blank = false;
  while (!text.empty()) {
    if (std::size_t size = space_at(text, true)) {
      text.remove_prefix(size);
      blank = true;
      continue;
    }
    // A run's blank waits for the next kept byte, so a run of any length yields one.
    if (blank) folded += ' ';
    blank = false;
    folded += text.front();
    text.remove_prefix(1);
  }
  return folded;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would match at the same place forever.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  for (auto found = text.find(from); found != std::string_view::npos; found = text.find(from, start)) {
    out.append(text.substr(start, found - start)).append(to);
    // Searching resumes after the match in the source, so inserted text is not searched: "aaa"
    // with "aa" replaced by "a" gives "aa".
    start = found + from.size();
  }
  return out.append(text.substr(start));
}

}  // namespace quorvel::platform::text
