#pragma once
// Owner-given texts are limited and trimmed by Unicode characters, not bytes; texts that
// rules compare are case-folded, upper-cased and matched over Unicode (ICU).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform::unicode {

// The number of code points of UTF-8 `text`. Throws UserError when it is not UTF-8.
std::size_t length(std::string_view text);

// `text` without the Unicode white space at both ends (the characters that are
// white space for every Unicode-aware text library: spaces, separators, tab, line ends).
// Throws UserError when it is not UTF-8.
std::string trim(std::string_view text);

// Full Unicode case folding ("Straße" and "STRASSE" fold alike). Invalid UTF-8 sequences
// read as U+FFFD.
std::string fold_case(std::string_view text);

// Full Unicode lower-casing, independent of any locale ("İ" becomes "i̇").
std::string lower(std::string_view text);

// Whether `code_point` is a letter (Lu, Ll, Lt, Lm, Lo) or has a numeric value (digits,
// letter numbers, other numerals): what makes up a word for keyword search.
bool alphanumeric(char32_t code_point);

// Full Unicode upper-casing, independent of any locale ("ß" becomes "SS").
std::string upper(std::string_view text);

// A regular expression over Unicode text: \s, \w, \b and case-insensitive matching are
// Unicode's; only the line feed ends a line for ".", "^" and "$". Compiled once; the
// object may be used by several threads at the same time. Invalid UTF-8 in a subject
// reads as U+FFFD.
class Pattern {
 public:
  struct Flags {
    bool ignore_case = false;
    bool multi_line = false;  // "^" and "$" also at line feeds
    bool dot_all = false;     // "." also matches the line feed
  };
  // Throws std::invalid_argument for a pattern that does not compile.
  Pattern(std::string_view pattern, Flags flags);
  explicit Pattern(std::string_view pattern) : Pattern(pattern, Flags{}) {}
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Whether the pattern matches anywhere in `text`.
  bool search(std::string_view text) const;
  // Whether the pattern matches beginning at the first character of `text`.
  bool match_start(std::string_view text) const;
  // Capture group `group` (0: the whole match; "" when the group took no part) of every
  // match, left to right without overlaps.
  std::vector<std::string> find_all(std::string_view text, int group = 0) const;
  // `text` with every match removed.
  std::string remove_all(std::string_view text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace quorvel::platform::unicode
