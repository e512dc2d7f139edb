#pragma once
// UUID texts: random (version 4), name-based (version 5, SHA-1), and the
// lenient parse that gives the canonical lower-case hyphenated text.
#include <string>
#include <string_view>

namespace quorvel::platform::uuid {

// A random version-4 UUID as 36-character lower-case hyphenated text.
std::string v4();

// The name-based version-5 UUID of `name` in the namespace `name_space` (a UUID text).
std::string v5(std::string_view name_space, std::string_view name);

// Known namespaces.
inline constexpr std::string_view url_namespace = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
inline constexpr std::string_view dns_namespace = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// The owner's sentence for an id that is no UUID (or no text at all).
inline constexpr const char* malformed = "Use a valid id: a UUID of 32 hexadecimal digits.";

// Accepts 32 hexadecimal digits with optional hyphens, braces and a "urn:uuid:"
// prefix, in any case; returns the canonical text. Throws UserError `malformed` otherwise.
std::string canonical(std::string_view text);

// True when `canonical` would accept `text`.
bool valid(std::string_view text);

}  // namespace quorvel::platform::uuid
