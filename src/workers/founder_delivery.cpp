// The preview entry page and readable titles: small deterministic text functions.
#include <locale.h>
#include <wctype.h>

#include <cctype>
#include <tuple>

#include "platform/http.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "platform/utf8.h"
#include "workers/founder_delivery.h"

namespace quorvel::workers {

namespace {

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The path's components as POSIX path parsing gives them: empty and "." parts dropped.
std::vector<std::string> components(const std::string& path) {
  // "a//./b.html" gives "a" and "b.html". A ".." is kept as a part, which lets qualifies see and
  // refuse it.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Accepts relative paths to HTML files, in any letter case of the extension. The leading-dot test
// refuses hidden files and folders as well as "..". A path that passes has at least one component,
// which preview_path relies on when it takes the last.
bool qualifies(const std::string& path) {
  auto name = lower(path);
  if (!(name.ends_with(".html") || name.ends_with(".htm"))) return false;
  if (path.starts_with("/") || path.find('\\') != std::string::npos) return false;
  for (const auto& part : components(path))
    if (part.starts_with(".")) return false;
  return true;
}

}  // namespace

std::optional<std::string> preview_path(const std::vector<std::string>& files, const std::string& run_id) {
  std::optional<std::tuple<bool, bool, std::size_t, std::string>> best;
  for (const auto& path : files) {
    if (!qualifies(path)) continue;
    auto parts = components(path);
    // Tuples compare from left to right and false sorts before true: the root index.html wins,
    // then an index.html in any folder, then the fewest components, then the path's text. So
    // "docs/index.html" beats "about.html" despite lying deeper, and the order of `files` does not
    // matter.
    std::tuple key{path != "index.html", lower(parts.back()) != "index.html", parts.size(), path};
    if (!best || key < *best) best = key;
  }
  if (!best) return std::nullopt;
  // The "/" in the second call's set keeps the folder separators unescaped.
  return "/" + platform::http::percent_encode(run_id) + "/" + platform::http::percent_encode(std::get<3>(*best), "_.-~/");
}

namespace {

std::u32string code_points(std::string_view text) {
  std::u32string points;
  for (std::size_t at = 0; at < text.size();) {
    const auto step = platform::utf8::step(text, at);
    // Invalid bytes become the replacement character, so broken input still yields a sentence to
    // examine.
    points.push_back(step.valid ? step.code_point : U'\uFFFD');
    at += step.length;
  }
  return points;
}

// Unicode's word characters: letters and digits of every script, and "_".
bool word(char32_t c) {
  // ASCII is decided without the locale. If the C.UTF-8 locale cannot be opened, characters beyond
  // ASCII count as non-word characters.
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) || c == '_';
  // Created on first use and kept for the life of the process.
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return unicode && iswalnum_l(static_cast<wint_t>(c), unicode);
}

// Case-insensitive matching against ASCII letters also admits the four letters outside
// ASCII that fold to one: dotted and dotless i, the long s and the Kelvin sign.
char32_t folded(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
  if (c == 0x130 || c == 0x131) return 'i';
  if (c == 0x17F) return 's';
  if (c == 0x212A) return 'k';
  return c;
}

// Finds a verb only as a whole word: "Build a shop" matches, "rebuild it" fails on the letter
// before and "builder" on the letter after. The verbs must be lower case, since only the sentence
// is folded.
bool asks_for_work(const std::u32string& sentence) {
  static const std::u32string verbs[] = {U"build",   U"create", U"design",  U"develop",
                                         U"make",    U"deliver", U"prepare", U"write"};
  for (std::size_t at = 0; at < sentence.size(); ++at) {
    if (at > 0 && word(sentence[at - 1])) continue;
    for (const auto& verb : verbs) {
      const std::size_t end = at + verb.size();
      if (end > sentence.size() || (end < sentence.size() && word(sentence[end]))) continue;
      bool same = true;
      for (std::size_t i = 0; same && i < verb.size(); ++i) same = folded(sentence[at + i]) == verb[i];
      if (same) return true;
    }
  }
  return false;
}

// Cuts at line feeds and at each ".", "!" or "?", which are dropped: "Hi. Build it!" gives "Hi"
// and "Build it". No blank is needed after the mark, so "v1.2 ready" gives "v1" and "2 ready".
// These bytes never occur inside a multi-byte UTF-8 character, so the bytewise scan splits none.
std::vector<std::string> sentences(const std::string& text) {
  std::vector<std::string> found;
  const std::string whole = platform::unicode::trim(text);
  std::size_t start = 0;
  // Runs one step past the end so that a last piece without a closing mark is collected too.
  for (std::size_t at = 0; at <= whole.size(); ++at) {
    if (at < whole.size() && std::string_view("\n.!?").find(whole[at]) == std::string_view::npos) continue;
    const auto piece = platform::text::trim(std::string_view(whole).substr(start, at - start));
    if (!piece.empty()) found.emplace_back(piece);
    start = at + 1;
  }
  return found;
}

}  // namespace

std::string readable_title(const std::string& text, std::size_t limit) {
  const auto found = sentences(text);
  if (found.empty()) return "New project goal";
  // The first sentence stands unless a sentence asks for work; the first of those then replaces
  // it, skipping greetings or background.
  std::string chosen = found.front();
  for (const auto& sentence : found)
    if (asks_for_work(code_points(sentence))) {
      chosen = sentence;
      break;
    }
  if (platform::text::code_points(chosen) <= limit) return chosen;
  // With limit 10, "Build a shop site" is cut to "Build a sh", then back to the last blank, giving
  // "Build a" and the ellipsis. A cut without a blank stays as it is, and the ellipsis is not
  // counted in the limit.
  std::string cut(platform::text::code_point_prefix(chosen, limit));
  if (const auto blank = cut.rfind(' '); blank != std::string::npos) cut.erase(blank);
  return cut + "\u2026";
}

}  // namespace quorvel::workers
