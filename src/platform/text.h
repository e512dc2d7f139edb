#pragma once
// Lengths and cuts of UTF-8 text counted in Unicode code points, the unit in which
// owner-facing limits are stated. Input is expected to be valid UTF-8; a stray
// continuation byte counts with the character before it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::platform::text {

// The number of code points in `text`.
std::size_t code_points(std::string_view text);

// The code points of `text` from `offset` on, at most `count` of them (fewer at the
// end; empty when `offset` is at or past the end).
std::string_view code_point_slice(std::string_view text, std::size_t offset, std::size_t count);

// The first `count` code points of `text`.
inline std::string_view code_point_prefix(std::string_view text, std::size_t count) {
  return code_point_slice(text, 0, count);
}

// `text` without the white space at both ends (ASCII and the Unicode spaces).
std::string_view trim(std::string_view text);

// `text` without any of its white space characters (ASCII and the Unicode spaces), wherever they stand.
std::string remove_spaces(std::string_view text);

// `text` with every run of white space (ASCII and the Unicode spaces) folded to one
// blank, and none at either end.
std::string fold_spaces(std::string_view text);

// `text` with every occurrence of `from` replaced by `to`, left to right without
// overlaps; an empty `from` leaves the text as it is.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// `text` with CR LF and lone CR read as LF.
std::string universal_newlines(std::string_view text);

// Whether `name` is one of `names` (compared byte for byte).
template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace quorvel::platform::text
