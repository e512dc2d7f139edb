#pragma once
// Line differences of two texts in the unified format.
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform::diff {

// Where lines end: after "\n" only, or at every line boundary of Unicode text ("\n",
// "\r\n", "\r", vertical tab, form feed, the file, group and record separators,
// U+0085, U+2028 and U+2029).
enum class Breaks { newline, unicode };

// The lines of `text`, each ending with its own line end; a last line without one stays so.
std::vector<std::string_view> lines(std::string_view text, Breaks breaks = Breaks::newline);

// The unified diff from `before` to `after`: the header lines "--- " `from` and "+++ "
// `to` (no times), then hunks with `context` lines around each change. Lines keep their
// own line ends, so a last line without one runs into the next line of the diff (no
// marker line). Empty when the lines are the same. A shortest edit script while the
// search stays within a fixed budget (time grows with the size of the texts times the
// number of changed lines, memory with the size); beyond it, what is left counts as
// replaced, so that any two texts are diffed in bounded time.
std::string unified(std::string_view before, std::string_view after, const std::string& from, const std::string& to,
                    std::size_t context = 3, Breaks breaks = Breaks::newline);

}  // namespace quorvel::platform::diff
