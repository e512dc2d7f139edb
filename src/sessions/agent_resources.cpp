/*
 * Turns a resource URI into the name and arguments of the tool call that reads it, and holds the
 * constant lists that describe the resources. `target` looks the whole text up among three fixed
 * URIs first; other text is taken apart by `split`, its query by `parameters` and its one optional
 * number by `whole_number`. No step opens the resource itself, and a URI that fits no form is
 * refused with a UserError.
 */
#include "sessions/agent_resources.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/text.h"

namespace quorvel::sessions::agent_resources {

namespace {

// Counted in code points, so a URI with non-ASCII characters may hold more bytes than this.
constexpr std::size_t URI_LIMIT = 1000;

struct Parts {
  std::string scheme, authority, path, query, fragment;
};

bool scheme_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The generic URI split: leading spaces and control characters are ignored, and
// tabs and line breaks are dropped wherever they stand, as browsers and URL
// parsers do, so that such a URI names the same resource as without them.
Parts split(std::string_view uri) {
  while (!uri.empty() && static_cast<unsigned char>(uri.front()) <= 0x20) uri.remove_prefix(1);
  std::string rest;
  for (char c : uri)
    if (c != '\t' && c != '\r' && c != '\n') rest += c;
  Parts parts;
  auto colon = rest.find(':');
  // The text before the colon is a scheme only if it starts with a letter and holds scheme
  // characters alone; otherwise the colon stays in the path. `| 0x20` folds ASCII case: 'Q' (0x51)
  // becomes 'q' (0x71).
  if (colon != std::string::npos && colon > 0 && ((rest[0] | 0x20) >= 'a' && (rest[0] | 0x20) <= 'z') &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), scheme_character)) {
    for (std::size_t i = 0; i < colon; ++i) parts.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[i])));
    rest.erase(0, colon + 1);
  }
  if (rest.starts_with("//")) {
    auto end = rest.find_first_of("/?#", 2);
    parts.authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest.erase(0, end == std::string::npos ? rest.size() : end);
  }
  // The fragment is cut before the query, because a "?" after the "#" belongs to the fragment.
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest.erase(hash);
  }
  if (auto mark = rest.find('?'); mark != std::string::npos) {
    parts.query = rest.substr(mark + 1);
    rest.erase(mark);
  }
  parts.path = rest;
  return parts;
}

// Percent-decoding can produce bytes that are not UTF-8; these are replaced so that the result is
// valid text.
std::string decoded(std::string_view text, bool plus_as_space) {
  return platform::files::utf8_replace_invalid(platform::http::percent_decode(text, plus_as_space));
}

// The query's parameters in order; every piece, empty ones included, needs "=".
std::vector<std::pair<std::string, std::string>> parameters(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> found;
  if (query.empty()) return found;
  // A trailing "&" leaves one more, empty piece, so "offset=5&" is refused.
  for (std::size_t start = 0;;) {
    auto end = query.find('&', start);
    auto piece = std::string_view(query).substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto equals = piece.find('=');
    if (equals == std::string_view::npos) throw UserError("Write each resource query parameter as name=value.");
    // Pieces are cut before they are decoded, so an encoded "%26" or "%3D" stays part of its name
    // or value; "a=b=c" gives the name "a" and the value "b=c".
    found.emplace_back(decoded(piece.substr(0, equals), true), decoded(piece.substr(equals + 1), true));
    if (end == std::string::npos) return found;
    start = end + 1;
  }
}

// A plain decimal integer, optionally signed, with white space around it.
long long whole_number(const std::string& name, std::string_view value) {
  auto text = platform::text::trim(value);
  bool negative = !text.empty() && text.front() == '-';
  // The sign is taken off by hand because `from_chars` accepts no "+". The digit test below then
  // refuses a second sign, as in "--5", and a number too large for `long long` comes back as an
  // error.
  if (!text.empty() && (text.front() == '+' || negative)) text.remove_prefix(1);
  long long number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())) || error != std::errc() ||
      end != text.data() + text.size())
    throw UserError("The resource parameter " + name + " must be a whole number.");
  return negative ? -number : number;
}

}  // namespace

const Json& RESOURCES() {
  static const Json resources = Json::array({
      {{"uri", "quorvel://project/vault"}, {"name", "Latest project decisions"}, {"mimeType", "application/json"}},
      {{"uri", "quorvel://project/team"}, {"name", "Project agents"}, {"mimeType", "application/json"}},
      {{"uri", "quorvel://project/skills"}, {"name", "Assigned skills"}, {"mimeType", "application/json"}},
  });
  return resources;
}

const Json& TEMPLATES() {
  static const Json templates = Json::array({
      {{"uriTemplate", "quorvel://vault/{entryId}{?offset}"},
       {"name", "Scoped vault record"},
       {"mimeType", "application/json"}},
      {{"uriTemplate", "quorvel://knowledge/{entryId}{?depth}"},
       {"name", "Scoped knowledge relationships"},
       {"mimeType", "application/json"}},
  });
  return templates;
}

std::pair<std::string, Json> target(const Json& uri) {
  if (!uri.is_string() || platform::text::code_points(uri.get_ref<const std::string&>()) > URI_LIMIT)
    throw UserError("Invalid resource URI.");
  const auto& text = uri.get_ref<const std::string&>();
  static const std::map<std::string, std::string> fixed = {{"quorvel://project/vault", "vault_read"},
                                                          {"quorvel://project/team", "team"},
                                                          {"quorvel://project/skills", "skills"}};
  if (auto found = fixed.find(text); found != fixed.end()) return {found->second, Json::object()};

  auto parts = split(text);
  // The scheme was lower-cased by `split`, but the authority must match exactly. A path of "/"
  // alone names no entry.
  if (parts.scheme != "quorvel" || !parts.fragment.empty() || (parts.authority != "vault" && parts.authority != "knowledge") ||
      !parts.path.starts_with("/") || parts.path.size() == 1)
    throw UserError("Unknown resource URI.");
  bool vault = parts.authority == "vault";
  const std::string permitted = vault ? "offset" : "depth";
  std::optional<std::string> value;
  for (const auto& [name, given] : parameters(parts.query)) {
    // A second value is refused even when it repeats the first, as in "offset=1&offset=1".
    if (name != permitted || value) throw UserError("Invalid resource parameters.");
    value = given;
  }
  // All that follows the first slash is the entry id, further slashes included, and "+" stays a
  // plus: "/a%20b+c" gives "a b+c".
  Json arguments = {{"entryId", decoded(std::string_view(parts.path).substr(1), false)}};
  if (value) {
    auto number = whole_number(permitted, *value);
    // A depth runs from 0 to 3; an offset has no upper bound here.
    if (number < 0 || (!vault && number > 3)) throw UserError("Invalid resource range.");
    arguments[permitted] = number;
  }
  return {vault ? "vault_read" : "knowledge", arguments};
}

}  // namespace quorvel::sessions::agent_resources
