#pragma once
// Owner-given texts are limited and trimmed by Unicode characters, not bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::platform::unicode {

// The number of code points of UTF-8 `text`. Throws UserError when it is not UTF-8.
std::size_t length(std::string_view text);

// `text` without the Unicode white space at both ends (the characters that are
// white space for every Unicode-aware text library: spaces, separators, tab, line ends).
// Throws UserError when it is not UTF-8.
std::string trim(std::string_view text);

}  // namespace quorvel::platform::unicode
