#include "platform/diff.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace quorvel::platform::diff {

namespace {

using Lines = std::vector<std::string_view>;

struct Match {
  std::size_t a, b;  // equal lines a of before and b of after
};

// Greatest-common-subsequence matches of a[a0, a1) and b[b0, b1) in order, by the
// linear-space divide and conquer of the greedy shortest edit script: each step finds
// the middle snake of an optimal path and solves both halves apart.
class Matcher {
 public:
  Matcher(const Lines& a, const Lines& b) : a_(a), b_(b) {}

  void solve(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1, std::vector<Match>& out) {
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) out.push_back({a0++, b0++});
    std::size_t tail = 0;
    while (a0 < a1 - tail && b0 < b1 - tail && a_[a1 - tail - 1] == b_[b1 - tail - 1]) ++tail;
    a1 -= tail;
    b1 -= tail;
    if (a0 < a1 && b0 < b1) {
      // Past the budget the rest of a part counts as replaced: still a true diff.
      if (const auto snake = middle_snake(a0, a1, b0, b1)) {
        solve(a0, a0 + snake->x0, b0, b0 + snake->y0, out);
        for (std::size_t x = snake->x0, y = snake->y0; x < snake->x1; ++x, ++y) out.push_back({a0 + x, b0 + y});
        solve(a0 + snake->x1, a1, b0 + snake->y1, b1, out);
      }
    }
    for (std::size_t i = 0; i < tail; ++i) out.push_back({a1 + i, b1 + i});
  }

 private:
  struct Snake {
    std::size_t x0, y0, x1, y1;  // relative to the start of the parts
  };

  // Both parts are non-empty and differ at their first and at their last line, so the
  // edit distance is at least 2 and the snake splits them into two smaller problems.
  std::optional<Snake> middle_snake(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
    const long n = static_cast<long>(a1 - a0), m = static_cast<long>(b1 - b0);
    const long delta = n - m, limit = (n + m + 1) / 2;
    const bool odd = (delta & 1) != 0;
    std::vector<long> forward(2 * limit + 3, 0), backward(2 * limit + 3, 0);
    const long offset = limit + 1;
    auto same = [&](long x, long y, bool from_end) {
      return from_end ? a_[a1 - 1 - x] == b_[b1 - 1 - y] : a_[a0 + x] == b_[b0 + y];
    };
    // Round d of the search from one end: extends each of its diagonals as far as the
    // lines agree, and returns the snake that reached the other search's path.
    auto round = [&](std::vector<long>& own, const std::vector<long>& other, long d, bool from_end) -> std::optional<Snake> {
      for (long k = -d; k <= d; k += 2) {
        long x = (k == -d || (k != d && own[offset + k - 1] < own[offset + k + 1])) ? own[offset + k + 1]
                                                                                   : own[offset + k - 1] + 1;
        long y = x - k;
        const long sx = x, sy = y;
        while (x < n && y < m && same(x, y, from_end)) ++x, ++y;
        own[offset + k] = x;
        const long mirror = delta - k;
        const bool overlap = from_end ? !odd && mirror >= -d && mirror <= d : odd && mirror >= -(d - 1) && mirror <= d - 1;
        if (!overlap || x + other[offset + mirror] < n) continue;
        if (from_end) return Snake{std::size_t(n - x), std::size_t(m - y), std::size_t(n - sx), std::size_t(m - sy)};
        return Snake{std::size_t(sx), std::size_t(sy), std::size_t(x), std::size_t(y)};
      }
      return std::nullopt;
    };
    for (long d = 0; d <= limit; ++d) {
      if ((budget_ -= 2 * d + 1) < 0) return std::nullopt;
      if (auto snake = round(forward, backward, d, false)) return snake;
      if (auto snake = round(backward, forward, d, true)) return snake;
    }
    return std::nullopt;  // not reached: the paths meet by d = limit
  }

  const Lines& a_;
  const Lines& b_;
  // Diagonals searched in all, about the work of two texts of 3,000 lines with nothing
  // in common; texts that differ more get a coarser, still true, diff in bounded time.
  long budget_ = 20'000'000;
};

// One run of equal lines or of changed lines: before[a0, a1) becomes after[b0, b1).
struct Block {
  bool equal;
  std::size_t a0, a1, b0, b1;
};

std::vector<Block> blocks(const Lines& a, const Lines& b) {
  std::vector<Match> matches;
  Matcher(a, b).solve(0, a.size(), 0, b.size(), matches);
  matches.push_back({a.size(), b.size()});  // a sentinel that closes the last change
  std::vector<Block> result;
  std::size_t i = 0, j = 0;
  for (const auto& match : matches) {
    if (match.a > i || match.b > j) result.push_back({false, i, match.a, j, match.b});
    if (match.a == a.size()) break;
    if (!result.empty() && result.back().equal) {
      ++result.back().a1;
      ++result.back().b1;
    } else {
      result.push_back({true, match.a, match.a + 1, match.b, match.b + 1});
    }
    i = match.a + 1;
    j = match.b + 1;
  }
  return result;
}

// The length of the first line of `text` with its line end, at any Unicode line boundary.
std::size_t line_length(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const unsigned char c = text[at];
    if (c == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? at + 2 : at + 1;
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) return at + 1;
    if (c == 0xc2 && text.substr(at, 2) == "\u0085") return at + 2;
    if (c == 0xe2 && (text.substr(at, 3) == "\u2028" || text.substr(at, 3) == "\u2029")) return at + 3;
  }
  return text.size();
}

std::string range(std::size_t start, std::size_t stop) {
  const std::size_t length = stop - start;
  if (length == 1) return std::to_string(start + 1);
  return std::to_string(length == 0 ? start : start + 1) + "," + std::to_string(length);
}

void hunk(const std::vector<Block>& group, const Lines& a, const Lines& b, std::string& out) {
  const auto& first = group.front();
  const auto& last = group.back();
  out += "@@ -" + range(first.a0, last.a1) + " +" + range(first.b0, last.b1) + " @@\n";
  for (const auto& block : group) {
    if (block.equal) {
      for (auto i = block.a0; i < block.a1; ++i) out.append(" ").append(a[i]);
      continue;
    }
    for (auto i = block.a0; i < block.a1; ++i) out.append("-").append(a[i]);
    for (auto j = block.b0; j < block.b1; ++j) out.append("+").append(b[j]);
  }
}

}  // namespace

Lines lines(std::string_view text, Breaks breaks) {
  Lines result;
  while (!text.empty()) {
    const auto length = breaks == Breaks::unicode ? line_length(text) : std::min(text.find('\n'), text.size() - 1) + 1;
    result.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return result;
}

std::string unified(std::string_view before, std::string_view after, const std::string& from, const std::string& to,
                    std::size_t context, Breaks breaks) {
  const Lines a = lines(before, breaks), b = lines(after, breaks);
  std::vector<Block> all = blocks(a, b);
  if (std::none_of(all.begin(), all.end(), [](const Block& block) { return !block.equal; })) return "";
  // Equal runs keep `context` lines beside each change; a run longer than twice that
  // ends one hunk and starts the next.
  if (all.front().equal) {
    const auto kept = std::min(context, all.front().a1 - all.front().a0);
    all.front().a0 = all.front().a1 - kept;
    all.front().b0 = all.front().b1 - kept;
  }
  if (all.back().equal) {
    const auto kept = std::min(context, all.back().a1 - all.back().a0);
    all.back().a1 = all.back().a0 + kept;
    all.back().b1 = all.back().b0 + kept;
  }
  std::string out = "--- " + from + "\n+++ " + to + "\n";
  std::vector<Block> group;
  for (const auto& block : all) {
    if (block.equal && block.a1 - block.a0 > 2 * context && !group.empty()) {
      group.push_back({true, block.a0, block.a0 + context, block.b0, block.b0 + context});
      hunk(group, a, b, out);
      group = {{true, block.a1 - context, block.a1, block.b1 - context, block.b1}};
      continue;
    }
    group.push_back(block);
  }
  if (!(group.size() == 1 && group.front().equal)) hunk(group, a, b, out);
  return out;
}

}  // namespace quorvel::platform::diff
