#pragma once
// Owner-facing text rules counted the way the owner sees them: in Unicode code
// points, with Unicode white space trimmed.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::platform::text {

// The number of code points of UTF-8 text (an invalid byte counts as one).
std::size_t length(std::string_view utf8);

// `utf8` without leading and trailing Unicode white space.
std::string trim(std::string_view utf8);

}  // namespace quorvel::platform::text
