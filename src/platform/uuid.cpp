/*
 * Reduces the accepted spellings of a UUID to 32 lower-case digits and cuts these into the
 * hyphenated form. New ids begin as 16 bytes, random for v4 and hashed for v5, and both pass
 * through with_version. valid() runs the same parse as canonical(), so the two cannot disagree.
 */
#include "platform/uuid.h"

#include <cctype>

#include "platform/crypto.h"
#include "platform/errors.h"

namespace quorvel::platform::uuid {
namespace {

std::string remove_all(std::string text, std::string_view what) {
  // The search resumes where the text closed up, so a match formed across the cut stays:
  // "ururn:n:" becomes "urn:", which later fails the digit check. `what` must not be empty, or the
  // loop would not end.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

// Mirrors the reference parser: every "urn:" and then every "uuid:" removed, braces
// stripped from both ends, hyphens dropped; exactly 32 hexadecimal digits must remain.
std::string hex_digits(std::string_view text) {
  std::string digits = remove_all(remove_all(std::string(text), "urn:"), "uuid:");
  const std::size_t first = digits.find_first_not_of("{}");
  // Text made up of braces alone, or empty, becomes "" and fails the length check below. For
  // "{ab}", first is 1 and last is 2, so two characters are kept.
  digits = first == std::string::npos ? "" : digits.substr(first, digits.find_last_not_of("{}") - first + 1);
  digits = remove_all(std::move(digits), "-");
  if (digits.size() != 32 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    throw UserError(malformed);
  }
  for (char& c : digits) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return digits;
}

std::string hyphenated(const std::string& digits) {
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) + "-" +
         digits.substr(20);
}

// Sets the version nibble and the RFC 4122 variant bits of 16 bytes.
std::string with_version(std::string bytes, int version) {
  // With version 4, 0xA7 becomes 0x47, so the third group starts with "4". In byte 8, 0xFF becomes
  // 0xBF; the fourth group thus starts with 8, 9, a or b.
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | (version << 4));
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
  return hyphenated(crypto::hex(bytes));
}

}  // namespace

std::string v4() { return with_version(crypto::random_bytes(16), 4); }

std::string v5(std::string_view name_space, std::string_view name) {
  const std::string digits = hex_digits(name_space);
  std::string data;
  // The hash covers the namespace as 16 raw bytes, not as text: the digits "6b" become the single
  // byte 0x6B.
  for (std::size_t i = 0; i < digits.size(); i += 2) data += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  data += name;
  // SHA-1 yields 20 bytes, of which a UUID has room for the first 16.
  return with_version(crypto::sha1(data).substr(0, 16), 5);
}

std::string canonical(std::string_view text) { return hyphenated(hex_digits(text)); }

bool valid(std::string_view text) {
  try {
    canonical(text);
    return true;
  } catch (const UserError&) {
    return false;
  }
}

}  // namespace quorvel::platform::uuid
