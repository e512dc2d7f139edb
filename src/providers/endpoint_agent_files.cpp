// The endpoint agent's working-copy file tools.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "hub/agent_tool_catalog.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "providers/endpoint_agent.h"
#include "service/project_files.h"

namespace quorvel::providers::endpoint_agent {

namespace {

using hub::agent_tool_catalog::schema;

// The BYTES limits are compared with a file's size on disk before it is loaded, and a file of
// exactly that size still passes. The other reading and writing limits count code points of
// decoded text.
constexpr std::uintmax_t READ_BYTES = 2'000'000;
constexpr std::uintmax_t SEARCH_BYTES = 500'000;
constexpr std::size_t READ_DEFAULT = 12'000;
// Enforced in `read` and also published as the schema maximum of the Read tool, so a change here
// moves both together.
constexpr std::size_t READ_LARGEST = 24'000;
constexpr std::size_t WRITE_CHARACTERS = 500'000;
// Counts files handed to the callback, not matches. The number is also spelled out in DETAIL, as
// the match limits are in the tool descriptions, so those texts must change with it.
constexpr std::size_t WALK_FILES = 2'000;
constexpr std::size_t GLOB_MATCHES = 200;
constexpr std::size_t GREP_MATCHES = 100;
constexpr std::size_t LINE_CHARACTERS = 500;

constexpr const char* HIDDEN = "Hidden files are unavailable through working-copy tools.";
constexpr const char* LINKED = "Linked files are unavailable.";
constexpr const char* EDIT_ONCE = "Edit text must match exactly once. Read the latest file before retrying.";
constexpr const char* WRITE_LIMIT = "Write content must be text up to 500,000 characters.";
// Returned with search results even when nothing matched, so that an empty list is not taken as
// proof that the text is nowhere in the copy.
constexpr const char* DETAIL = "Bounded search: up to 2,000 visible files; large/binary files skipped.";

// The result refers into `args`, which must outlive it. A key that is present with a null value is
// returned as null; judging the value is left to the caller.
const Json& argument(const Json& args, const char* key) {
  auto found = args.find(key);
  if (found == args.end()) throw UserError(std::string("The argument ") + key + " is missing.");
  return *found;
}

const std::string& text_argument(const Json& value, const char* key) {
  if (!value.is_string()) throw UserError(std::string("The argument ") + key + " must be text.");
  return value.get_ref<const std::string&>();
}

// The relative path of a file below `root`, with "/" between components.
std::string relative_path(const fs::path& root, const fs::path& path) {
  // The root is resolved first because `walk` and `safe_file` build their paths on the resolved
  // root. Against an unresolved root that contains a link, the lexical difference would come out
  // with ".." components.
  return path.lexically_relative(fs::path(platform::files::resolved_text(root))).generic_string();
}

[[noreturn]] void system_failure(const fs::path& path, int error) {
  throw FolderUnavailable(path.string() + ": " + std::strerror(error));
}

// The status of an existing entry, not following a link; none when it is missing.
std::optional<struct stat> status_of(const fs::path& path) {
  // ENOENT alone means "no entry". Another failure, such as a folder that may not be searched, is
  // thrown, so it cannot be mistaken for a missing file.
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) return status;
  if (errno == ENOENT) return std::nullopt;
  system_failure(path, errno);
}

// The whole text of a regular file of at most `limit` bytes; `too_large` beyond it.
// What is read is the file that was examined: a pipe, a device or a file with another
// hard link put there meanwhile is never opened as it.
std::string read_text(const fs::path& path, std::uintmax_t limit, const char* too_large) {
  // This status is handed on to `read_seen_file` below, which ties the bytes read to the entry
  // examined here. Taking a fresh status in between would break that tie.
  auto status = service::working_copy_entry(path);
  if (!status) system_failure(path, ENOENT);
  if (S_ISDIR(status->st_mode)) system_failure(path, EISDIR);
  // The size is judged from the status, before any content is loaded, so an oversized file costs
  // no memory.
  if (static_cast<std::uintmax_t>(status->st_size) > limit) throw UserError(too_large);
  auto bytes = platform::files::read_seen_file(path, *status);
  if (!bytes) throw UserError("The file was replaced while it was read. Read it again.");
  if (auto bad = platform::files::first_invalid_utf8(*bytes))
    throw UserError("The file is not UTF-8 text: byte " + std::to_string(*bad) + " does not decode.");
  // Callers work on text with uniform line ends: Read's offsets count in it, and Edit both
  // searches it and saves it back.
  return platform::text::universal_newlines(*bytes);
}

// Replaces the file at `path` with `text` through a temporary file beside it.
Json write_text(const fs::path& root, const fs::path& path, const Json& text) {
  // Checked before any folder is created, so a refused write leaves no trace. Edit results pass
  // here too: an ASCII file of 600,000 bytes is within the 2,000,000-byte reading limit, but an
  // edit that leaves it at that length is refused.
  if (!text.is_string() || platform::text::code_points(text.get_ref<const std::string&>()) > WRITE_CHARACTERS)
    throw UserError(WRITE_LIMIT);
  try {
    fs::create_directories(path.parent_path());
  } catch (const fs::filesystem_error& failure) {
    throw FolderUnavailable(platform::files::describe(failure));
  }
  safe_file(root, Json(path.string()));  // the folders that exist now are checked for links too
  platform::files::WriteOptions options;
  // This is the mode of a new file (0644). An existing regular file keeps its own permission bits
  // instead, so a script with 0755 stays executable after a rewrite; the mask drops bits above
  // 0777.
  options.mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  if (auto status = service::working_copy_entry(path); status && S_ISREG(status->st_mode))
    options.mode = static_cast<fs::perms>(status->st_mode & 0777);
  const auto& content = text.get_ref<const std::string&>();
  platform::files::atomic_write(path, content, options);
  return {{"written", relative_path(root, path)}, {"characters", platform::text::code_points(content)}};
}

Json read(const fs::path& path, const Json& args) {
  auto text = read_text(path, READ_BYTES, "File too large for the text reader.");
  const Json offset = args.value("offset", Json(0));
  const Json limit = args.value("limit", Json(READ_DEFAULT));
  // Accepts whole numbers from zero up and refuses text, booleans, null and fractions such as 1.5.
  // It has to run before the conversions below, which rely on a non-negative integer.
  auto whole = [](const Json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value >= 0);
  };
  if (!whole(offset) || !whole(limit) || limit < 1 || limit > READ_LARGEST) throw UserError("Invalid read range.");
  auto start = offset.get<std::uint64_t>();
  auto count = limit.get<std::size_t>();
  auto length = platform::text::code_points(text);
  // Comparing the remainder instead of `start + count` avoids overflow with a huge offset. With
  // 30,000 characters, offset 12,000 and limit 12,000, the remaining 18,000 exceed 12,000, so the
  // next offset is 24,000; from there 6,000 remain and the answer is null.
  Json next = start < length && length - start > count ? Json(start + count) : Json(nullptr);
  return {{"text", std::string(platform::text::code_point_slice(text, start, count))}, {"nextOffset", next}};
}

// Counts without overlap, so "aa" occurs once in "aaa". `part` must not be empty: the search would
// then resume at the same position for ever. `edit` refuses empty text before calling.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The replacement happens in memory and is saved by `write_text`, so an edit obeys the same length
// limit, link check and mode rule as a Write.
Json edit(const fs::path& root, const fs::path& path, const Json& args) {
  auto text = read_text(path, READ_BYTES, "File too large for editing.");
  const Json& old_text = argument(args, "old_string");
  // Turns away null and empty text with the same sentence as a failed match, and keeps an empty
  // fragment from reaching `occurrences`.
  if (!platform::truthy(old_text)) throw UserError(EDIT_ONCE);
  const auto& old_string = text_argument(old_text, "old_string");
  if (occurrences(text, old_string) != 1) throw UserError(EDIT_ONCE);
  const auto& new_string = text_argument(argument(args, "new_string"), "new_string");
  // The count above was exactly one, so this `find` succeeds and hits the sole match. An empty
  // `new_string` deletes the fragment.
  text.replace(text.find(old_string), old_string.size(), new_string);
  return write_text(root, path, Json(std::move(text)));
}

// --- Glob patterns: path patterns matched from the right, one component at a time ---

std::u32string code_points_of(std::string_view text) {
  // Matching works on code points so that "?" stands for one character and not one byte of it.
  // Bytes that do not decode become U+FFFD, which lets a file name that is not UTF-8 still match a
  // wildcard.
  std::u32string points;
  for (std::size_t at = 0; at < text.size();) {
    auto step = platform::utf8::step(text, at);
    points += step.valid ? step.code_point : U'\uFFFD';
    at += step.length;
  }
  return points;
}

// Whether `c` is in the bracket set `set` (without its brackets or leading "!").
bool in_set(const std::u32string& set, char32_t c) {
  for (std::size_t i = 0; i < set.size(); ++i) {
    // A "-" forms a range only with a character on both sides: "a-z" spans the letters, while in
    // "a-" both characters stand for themselves. A reversed range such as "z-a" matches nothing.
    if (i + 2 < set.size() && set[i + 1] == U'-') {
      if (set[i] <= c && c <= set[i + 2]) return true;
      i += 2;
    } else if (set[i] == c) {
      return true;
    }
  }
  return false;
}

// Matches one character of `name` against the pattern element at `p`; the element's
// length in `used`, zero when `c` does not match it.
std::size_t match_one(const std::u32string& pattern, std::size_t p, char32_t c) {
  if (pattern[p] == U'?') return 1;
  if (pattern[p] == U'[') {
    // Finds the closing bracket. A "]" directly after "[" or "[!" belongs to the set, so "[]a]"
    // holds "]" and "a". Without a closing bracket the "[" falls through and is compared
    // literally.
    std::size_t end = p + 1;
    if (end < pattern.size() && pattern[end] == U'!') ++end;
    if (end < pattern.size() && pattern[end] == U']') ++end;
    while (end < pattern.size() && pattern[end] != U']') ++end;
    if (end < pattern.size()) {
      bool negated = pattern[p + 1] == U'!';
      // For "[!ab]" at p = 0 the closing bracket is at 4, so the set starts at 2 with length 2
      // ("ab") and the element uses 5 pattern characters.
      auto set = pattern.substr(p + 1 + (negated ? 1 : 0), end - p - 1 - (negated ? 1 : 0));
      return in_set(set, c) != negated ? end - p + 1 : 0;
    }
  }
  return pattern[p] == c ? 1 : 0;
}

// Shell-style matching of one path component: "*", "?", "[set]", "[!set]".
bool match_component(const std::u32string& name, const std::u32string& pattern) {
  std::size_t n = 0, p = 0;
  std::size_t star = std::u32string::npos, star_n = 0;
  while (n < name.size()) {
    // Tested before the ordinary match so that "*" stays a wildcard even where the name itself
    // contains one. Its position is remembered, and it first takes no characters.
    if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      star_n = n;
    } else if (std::size_t used = p < pattern.size() ? match_one(pattern, p, name[n]) : 0) {
      p += used;
      ++n;
    } else if (star != std::u32string::npos) {
      // On a mismatch the latest star takes one more character and matching resumes behind it. For
      // "*b" on "abb" the star takes "a", the first "b" matches with a character left over, so the
      // star grows to "ab" and the last "b" completes the match.
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  // The name is used up here. Trailing stars have been skipped because they may match nothing;
  // other leftover pattern elements make the match fail.
  return p == pattern.size();
}

std::vector<std::u32string> components(std::string_view path) {
  std::vector<std::u32string> parts;
  for (std::size_t start = 0; start <= path.size();) {
    auto slash = std::min(path.find('/', start), path.size());
    auto part = path.substr(start, slash - start);
    // Empty and "." components are dropped, so "src//./a.cpp" gives "src" and "a.cpp". A ".." is
    // kept as an ordinary component.
    if (!part.empty() && part != ".") parts.push_back(code_points_of(part));
    start = slash + 1;
  }
  return parts;
}

bool glob_match(const std::string& path, const std::string& pattern) {
  auto wanted = components(pattern);
  if (pattern.starts_with("/")) return false;  // relative paths never match an absolute pattern
  // Reached by patterns such as "" and ".", which leave no component. A lone "/" has already been
  // answered with false.
  if (wanted.empty()) throw UserError("empty pattern");
  auto parts = components(path);
  if (wanted.size() > parts.size()) return false;
  for (std::size_t i = 1; i <= wanted.size(); ++i)
    if (!match_component(parts[parts.size() - i], wanted[wanted.size() - i])) return false;
  return true;
}

// --- Grep ---

// The lines of `text` split at every Unicode line boundary, without their ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\n\nb" gives "a", "" and "b"; the
  // blank line is kept so that line numbers stay right.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto step = platform::utf8::step(text, at);
    char32_t c = step.code_point;
    bool boundary = step.valid && (c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == U'\x1c' ||
                                   c == U'\x1d' || c == U'\x1e' || c == U'\x85' || c == U'\u2028' || c == U'\u2029');
    auto next = at + step.length;
    if (boundary && c == U'\r' && next < text.size() && text[next] == '\n') ++next;
    if (boundary) {
      lines.push_back(text.substr(start, at - start));
      start = next;
    }
    at = next;
  }
  // Adds a last line that has no line end. After a final line end `start` equals the size, so no
  // extra empty line appears.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Adds the matching lines of one file; false once the list is full.
bool grep_file(const fs::path& root, const fs::path& path, const Json& pattern, Json& matches) {
  auto status = status_of(path);
  // Skips a file that vanished since the listing or is too large, without loading it. Returning
  // true means "go on with the next file".
  if (!status || static_cast<std::uintmax_t>(status->st_size) > SEARCH_BYTES) return true;
  std::string text;
  try {
    text = read_text(path, SEARCH_BYTES, "File too large for searching.");
  } catch (const std::exception&) {
    return true;  // unreadable or not text: skipped
  }
  std::size_t number = 0;
  for (auto line : lines_of(text)) {
    ++number;
    // The comparison is literal and case-sensitive, so characters such as "." or "*" have no
    // special meaning. Empty text is found in every line.
    if (line.find(text_argument(pattern, "pattern")) == std::string_view::npos) continue;
    matches.push_back({{"path", relative_path(root, path)},
                       {"line", number},
                       {"text", std::string(platform::text::code_point_prefix(line, LINE_CHARACTERS))}});
    // Tested right after adding, so the list stops at exactly the limit and the false answer ends
    // the whole walk.
    if (matches.size() >= GREP_MATCHES) return false;
  }
  return true;
}

Json search(const fs::path& root, const std::string& name, const Json& args) {
  const Json& pattern = argument(args, "pattern");
  Json matches = Json::array();
  // The callback's answer steers the walk: false ends it at once. The collected paths are relative
  // to the root and can be passed back as `file_path`.
  files(root, [&](const fs::path& path) {
    if (name == "Grep") return grep_file(root, path, pattern, matches);
    auto relative = relative_path(root, path);
    if (glob_match(relative, text_argument(pattern, "pattern"))) matches.push_back(relative);
    return matches.size() < GLOB_MATCHES;
  });
  return {{"matches", std::move(matches)}, {"detail", DETAIL}};
}

Json file_tools() {
  Json text = {{"type", "string"}};
  // Without a maximum the keyword is left out, as for `offset`. `read` checks its ranges again
  // itself and does not depend on this schema being obeyed.
  auto integer = [](int minimum, std::optional<int> maximum = std::nullopt) {
    Json property = {{"type", "integer"}, {"minimum", minimum}};
    if (maximum) property["maximum"] = *maximum;
    return property;
  };
  auto tool = [](const char* name, const char* description, const Json& input) {
    return Json{{"name", name}, {"description", description}, {"inputSchema", input}};
  };
  return Json::array({
      tool("Read", "Read a UTF-8 working-copy file. Offset and limit count characters.",
           schema({{"file_path", text}, {"offset", integer(0)}, {"limit", integer(1, static_cast<int>(READ_LARGEST))}},
                  {"file_path"})),
      tool("Write", "Write a complete UTF-8 file in the isolated working copy.",
           schema({{"file_path", text}, {"content", text}}, {"file_path", "content"})),
      tool("Edit", "Replace exactly one matching text fragment in a working-copy file.",
           schema({{"file_path", text}, {"old_string", text}, {"new_string", text}},
                  {"file_path", "old_string", "new_string"})),
      tool("Glob", "List up to 200 visible working-copy file paths matching a glob.",
           schema({{"pattern", text}}, {"pattern"})),
      tool("Grep", "Find literal text in visible working-copy files; returns up to 100 matching lines.",
           schema({{"pattern", text}}, {"pattern"})),
  });
}

// Walks one folder: its visible regular files, then its subfolders depth-first.
bool walk(const fs::path& root, const fs::path& folder, std::size_t& handed,
          const std::function<bool(const fs::path&)>& take) {
  // The listing is collected first and the iterator closed before files are handed out or
  // subfolders entered, so deep trees do not hold a directory handle open per level.
  std::vector<fs::path> entries, folders;
  std::error_code error;
  // A folder that cannot be listed ends this loop without an exception. Entries gathered up to
  // then are still handed out and the search carries on elsewhere.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto& path = it->path();
    if (platform::files::beyond_path_limit(path)) continue;
    // The status is that of the entry itself, so a link to a folder is not taken for a folder and
    // a cycle of links cannot trap the walk.
    auto type = it->symlink_status(error).type();
    if (error) break;
    auto name = path.filename().string();
    if (type == fs::file_type::directory) {
      if (!name.starts_with(".") && name != "node_modules" && name != "__pycache__") folders.push_back(path);
    } else if (type == fs::file_type::regular) {
      entries.push_back(path);
    }  // links, pipes, sockets and devices are never handed out
  }
  for (const auto& path : entries) {
    // `handed` is shared by reference across the recursion, so the limit covers the whole tree and
    // not one folder.
    if (handed >= WALK_FILES) return false;
    try {
      // This is where hidden files drop out; hidden folders were already left out above. A refused
      // entry is skipped and does not count towards the limit.
      safe_file(root, Json(path.string()));
    } catch (const UserError&) {
      continue;
    }
    ++handed;
    if (!take(path)) return false;
  }
  // A false from a subfolder is passed up through all levels, so one full result list stops the
  // entire walk.
  for (const auto& sub : folders)
    if (!walk(root, sub, handed, take)) return false;
  return true;
}

}  // namespace

const Json& FILES() {
  static const Json tools = file_tools();
  return tools;
}

fs::path safe_file(const fs::path& root, const Json& name) {
  const auto& text = text_argument(name, "file_path");
  // File-system calls take paths that end at the first NUL, so the path opened could differ from
  // the one checked here.
  if (text.find('\0') != std::string::npos) throw UserError("A file path cannot hold a NUL character.");
  const fs::path base = platform::files::resolved_text(root);
  auto path = service::safe_target(base, text);
  // Lexically below the root: an absolute name that reaches it only through ".." is not.
  auto inside = path.lexically_relative(base);
  // With the root /w, the name /w/../w/a gives "../w/a" and is refused, although it would lead
  // back inside.
  if (inside.empty() || *inside.begin() == "..")
    throw UserError("A project path now points outside the connected folder.");
  // The root relative to itself is ".", which the hidden-name test below would refuse.
  if (path == base) return path;
  // A ".." further along, as in "src/../a", also begins with "." and is refused here.
  for (const auto& part : inside)
    if (part.string().starts_with(".")) throw UserError(HIDDEN);
  // The path is tested one prefix at a time, because a link in a parent folder redirects the
  // target just as a linked file does.
  fs::path reached = base;
  for (const auto& part : inside) {
    reached /= part;
    if (platform::files::is_link(reached)) throw UserError(LINKED);
  }
  return path;
}

void files(const fs::path& root, const std::function<bool(const fs::path&)>& take) {
  std::size_t handed = 0;
  const fs::path base = platform::files::resolved_text(root);
  walk(base, base, handed, take);
}

Json file_tool(const fs::path& root, const std::string& name, const Json& args) {
  // The searches come first because they take a pattern and no `file_path`. The other tools pass
  // `safe_file` before the file is touched.
  if (name == "Glob" || name == "Grep") return search(root, name, args);
  auto path = safe_file(root, argument(args, "file_path"));
  if (name == "Read") return read(path, args);
  if (name == "Write") return write_text(root, path, argument(args, "content"));
  if (name == "Edit") return edit(root, path, args);
  throw UserError("Unknown file tool.");
}

}  // namespace quorvel::providers::endpoint_agent
