// The frame every git review view stands on (the working copy, its references, the
// revisions and file paths the owner may name) and the read-only views.
#include "workers/git_review.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "service/project_files.h"
#include "workers/agent_git.h"
#include "workers/git_review_parts.h"

namespace quorvel::workers::git_review {

namespace {

namespace text = platform::text;
using agent_git::git;
using hub::field;

// Answers read-only questions about a working copy by running git commands and shaping their
// output into JSON. A request enters through the dispatcher at the end, which picks one view. The
// view first has the working copy verified, then reduces the owner's revisions to full commit ids
// and the owner's paths to checked names before either reaches a diff or tree command. Output is
// cut at NUL bytes or line breaks, turned into rows and trimmed to the limits below; trimmed
// files, commits and patches carry a flag saying so. Nothing is remembered between calls, so each
// request verifies and resolves again.
constexpr std::size_t REF_LIMIT = 200;
constexpr std::size_t REVISION_TEXT_LIMIT = 250;
// Measured in code points of git's whole listing, not in files, so long paths use it up sooner.
constexpr std::size_t TREE_LISTING_LIMIT = 1'000'000;
constexpr std::size_t CHANGE_LIMIT = 500;
constexpr std::size_t PATCH_LIMIT = 60'000;
constexpr std::size_t FILE_LIST_LIMIT = 500;
constexpr std::uintmax_t SHOWN_FILE_LIMIT = 2'097'152;
// Must stay below ten million: page_number answers longer numbers with OFFSET_LIMIT + 1 without
// parsing them, and counts on that being out of range.
constexpr long long OFFSET_LIMIT = 100'000;
constexpr long long PAGE_LIMIT = 500;
const char* const NO_REVISION = "Choose a saved revision or branch from this working copy.";
const char* const NO_PATH = "Choose a relative file path from the revision.";

// The line breaks that end a line of git's output: line feed, carriage return (with or
// without a line feed after it), vertical tab, form feed, the file, group and record
// separators, and U+0085, U+2028 and U+2029.
std::size_t line_break(std::string_view output, std::size_t at) {
  // The result is the width of the break in bytes, 0 for none, so the caller can step over all of
  // it. "\r\n" gives 2 and therefore ends one line, not two.
  const auto byte = static_cast<unsigned char>(output[at]);
  if (byte == '\r') return at + 1 < output.size() && output[at + 1] == '\n' ? 2 : 1;
  if (byte == '\n' || byte == '\v' || byte == '\f' || (byte >= 0x1c && byte <= 0x1e)) return 1;
  // The remaining breaks are multi-byte in UTF-8, so they are matched as whole sequences; testing
  // single bytes would cut other characters apart.
  const auto rest = output.substr(at);
  if (rest.starts_with("\xc2\x85")) return 2;
  if (rest.starts_with("\xe2\x80\xa8") || rest.starts_with("\xe2\x80\xa9")) return 3;
  return 0;
}

// `text` split at `separator` into at most `limit` pieces (the last keeps the rest).
std::vector<std::string> split(std::string_view text, char separator, std::size_t limit = std::string::npos) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Stops one piece short of the limit so that the final piece takes the rest, separators
  // included: "a,b,c" with limit 2 gives "a" and "b,c". Empty text still gives one empty piece,
  // which callers have to expect.
  while (pieces.size() + 1 < limit) {
    const auto end = text.find(separator, start);
    if (end == std::string_view::npos) break;
    pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

// The pieces of `text` between runs of blanks, none empty.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    auto end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    // Trailing blanks leave `end` equal to `at`; without this test they would add an empty word.
    if (end > at) found.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return found;
}

// Accepts abbreviated commit ids from 7 digits up to the 64 of a full SHA-256 id. Only the shape
// is tested; whether such a commit exists is left to git in resolve.
bool hexadecimal(std::string_view text) {
  return text.size() >= 7 && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// The query's text at `key`, or `fallback` when absent.
std::string query_text(const Json& query, const char* key, const char* fallback) {
  if (!query.is_object() || !query.contains(key)) return fallback;
  const auto& value = query[key];
  // A value that is not a string is rendered as text, not refused, so the caller's own check of
  // the value decides.
  return value.is_string() ? value.get<std::string>() : platform::json_text(value);
}

// Keeps the JSON type, unlike query_text, so that resolve can still tell a number or null from a
// text and refuse it.
Json query_value(const Json& query, const char* key, const Json& fallback) {
  if (!query.is_object() || !query.contains(key)) return fallback;
  return query[key];
}

// The first `limit` items of `list`, and whether there were more.
std::pair<Json, bool> first(const Json& list, std::size_t limit) {
  if (list.size() <= limit) return {list, false};
  // The iterator pair builds a new array from the leading items. A list of exactly `limit` items
  // took the return above and counts as complete.
  return {Json(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(limit)), true};
}

// Counts code points, not bytes, so a cut never falls inside a UTF-8 character. The parameter
// hides the namespace alias `text` except before "::", where C++ looks up only namespaces, types
// and templates.
std::pair<std::string, bool> cut(const std::string& text, std::size_t limit) {
  if (text::code_points(text) <= limit) return {text, false};
  return {std::string(text::code_point_prefix(text, limit)), true};
}

// A page number of the history: a decimal integer, signed or not, blanks around it.
long long page_number(const Json& query, const char* key, long long fallback) {
  if (!query.is_object() || !query.contains(key)) return fallback;
  const auto& value = query[key];
  if (value.is_number_integer()) return value.get<long long>();
  if (!value.is_string()) throw UserError("Use a numeric history page.");
  auto number = text::trim(value.get_ref<const std::string&>());
  // The sign has to be read before it is stripped below. "-0012" becomes "0012", its first other
  // digit is at index 2, and the result is -12; a lone "-" leaves nothing and is refused.
  const bool negative = number.starts_with('-');
  if (number.starts_with('-') || number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() || !std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c); }))
    throw UserError("Use a numeric history page.");
  // Leading zeros are skipped before the length is judged, so "000000005" is 5 and not an
  // oversized number. All zeros give npos, which stands for magnitude 0.
  const auto digits = number.find_first_not_of('0');
  // Anything longer than seven digits lies outside every page range.
  if (digits != std::string_view::npos && number.size() - digits > 7) return negative ? -1 : OFFSET_LIMIT + 1;
  // At most seven digits arrive here, so stoll cannot overflow.
  const long long magnitude = digits == std::string_view::npos ? 0 : std::stoll(std::string(number.substr(digits)));
  return negative ? -magnitude : magnitude;
}

// Expects the six fields of graph's log format, in that order; the caller checks the count. The
// parents field is empty for a root commit and becomes an empty array.
Json commit_row(const std::vector<std::string>& fields) {
  Json decorations = Json::array();
  // Decorations such as "HEAD -> main, tag: v1" become "HEAD -> main" and "tag: v1". A commit
  // without any gives one empty piece, which the test below drops.
  for (const auto& piece : split(fields[5], ',')) {
    const auto name = text::trim(piece);
    if (!name.empty()) decorations.push_back(std::string(name));
  }
  return {{"oid", fields[0]},     {"parents", words(fields[1])}, {"time", fields[2]},
          {"subject", fields[3]}, {"author", fields[4]},         {"refs", decorations}};
}

}  // namespace

// A break closes the line before it, so blank lines inside the output are kept as empty strings
// while a final break adds no extra line. "a\r\nb" gives "a" at index 1, moves on by two bytes,
// and gives "b".
std::vector<std::string> output_lines(std::string_view output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at = 0; at < output.size();) {
    if (const auto width = line_break(output, at)) {
      lines.emplace_back(output.substr(start, at - start));
      at += width;
      start = at;
    } else {
      ++at;
    }
  }
  // Keeps a last line that no break ends.
  if (start < output.size()) lines.emplace_back(output.substr(start));
  return lines;
}

// Leaves out symbolic links, which are blobs with another mode, and submodules, which are not
// blobs. Callers rely on this before they read `bytes` as a number, since a submodule entry has
// null there.
bool regular_file(const Json& entry) {
  return entry["kind"] == "blob" && (entry["mode"] == "100644" || entry["mode"] == "100755");
}

// Makes content that is not UTF-8 an ordinary answer: nullopt. Other failures of git pass on to
// the caller. Text with NUL bytes is returned as it is, so callers test for that themselves.
std::optional<std::string> blob_text(const fs::path& work, const std::string& oid) {
  try {
    return git(work, {"cat-file", "blob", oid});
  } catch (const agent_git::NotUtf8&) {
    return std::nullopt;
  }
}

fs::path workspace(const Json& row) {
  const fs::path work = field(row, "workspace");
  const auto expected = service::safe_target(field(row, "project"), ".quorvel/workspaces/" + field(row, "id"));
  // The link test is needed beside the comparison: if the expected folder were itself a link, both
  // sides would resolve to the same target and compare equal.
  if (platform::files::is_link(work) ||
      platform::files::resolved_text(work) != platform::files::resolved_text(expected))
    throw UserError("Use an initialized, isolated working copy.");
  if (agent_git::state(row)["available"] != true) throw UserError("Use an initialized, isolated working copy.");
  return work;
}

Json refs(const fs::path& work) {
  // NUL separates the fields because a subject may hold nearly any other character. Git is asked
  // for one reference more than the 200 the loop keeps.
  const auto listing = git(work, {"for-each-ref", "--count=201", "--format=%(refname)%00%(objectname)%00%(subject)",
                                  "refs/heads", "refs/remotes", "refs/tags"});
  Json rows = Json::array();
  for (const auto& line : output_lines(listing)) {
    // The subject comes last and takes the rest. If it holds one of the rarer line breaks, the
    // first line still has three fields and is kept, while the remainder has one and is skipped.
    auto fields = split(line, '\0', 3);
    if (fields.size() != 3) continue;
    rows.push_back({{"name", fields[0]}, {"oid", fields[1]}, {"subject", fields[2]}});
    if (rows.size() == REF_LIMIT) break;
  }
  return rows;
}

std::string resolve(const fs::path& work, const Json& ref) {
  if (!ref.is_string()) throw UserError(NO_REVISION);
  const auto& name = ref.get_ref<const std::string&>();
  if (text::code_points(name) > REVISION_TEXT_LIMIT) throw UserError(NO_REVISION);
  // Run only when the name is neither "HEAD" nor hexadecimal, which spares the common cases a
  // listing of all references.
  const auto listed = [&] {
    for (const auto& row : refs(work))
      if (row["name"] == name) return true;
    return false;
  };
  // Only these three forms pass, so revision expressions such as "main~2" or a name that looks
  // like an option never reach git.
  if (name != "HEAD" && !hexadecimal(name) && !listed()) throw UserError(NO_REVISION);
  // The suffix makes git peel an annotated tag to its commit and refuse objects that lead to none.
  // Trimming removes the newline after the id, which later goes into other commands and
  // comparisons.
  return std::string(text::trim(git(work, {"rev-parse", "--verify", "--end-of-options", name + "^{commit}"})));
}

std::string path_name(const fs::path& work, const Json& name) {
  if (!name.is_string()) throw UserError(NO_PATH);
  const auto& path = name.get_ref<const std::string&>();
  // The length is given explicitly because the literal holds a NUL, at which a plain C string
  // would end and leave that byte unchecked.
  if (path.empty() || path.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) throw UserError(NO_PATH);
  // Splitting keeps empty pieces, so "/a", "a//b" and "a/" each show an empty part and are
  // refused.
  const auto parts = split(path, '/');
  for (const auto& part : parts)
    if (part.empty() || part == "." || part == "..") throw UserError(NO_PATH);
  for (const auto& part : parts) {
    const auto lower = platform::unicode::lower(part);
    // ".git" must match a whole part, so ".gitignore" passes, while ".quorvel" is refused as a
    // prefix. Lowering first catches ".GIT", which names the same folder on a case-insensitive
    // file system.
    if (lower == ".git" || lower.starts_with(".quorvel"))
      throw UserError("Internal metadata cannot be inspected as a project file.");
  }
  // Called for its refusal alone; the result is not used.
  service::safe_target(work, path);
  return path;
}

Json tree(const fs::path& work, const std::string& oid) {
  const auto listing = git(work, {"ls-tree", "-r", "-l", "-z", oid});
  if (text::code_points(listing) > TREE_LISTING_LIMIT)
    throw UserError("This revision has too many files for the current viewer.");
  Json entries = Json::array();
  for (const auto& piece : split(listing, '\0')) {
    if (piece.empty()) continue;
    const auto tab = piece.find('\t');
    // Git writes "mode kind oid size", a tab, then the path. Only the part before the first tab is
    // split, because the path may hold blanks or tabs, and words absorbs the padding before the
    // size.
    const auto fields = words(std::string_view(piece).substr(0, tab));
    if (tab == std::string::npos || fields.size() != 4) throw UserError("Unexpected Git tree record.");
    Json bytes = nullptr;
    // Git prints "-" for an entry without a size, such as a submodule; it stays null.
    if (fields[3] != "-") {
      if (!std::all_of(fields[3].begin(), fields[3].end(), [](unsigned char c) { return std::isdigit(c); }))
        throw UserError("Unexpected Git tree record.");
      bytes = std::stoull(fields[3]);
    }
    entries.push_back(
        {{"path", piece.substr(tab + 1)}, {"mode", fields[0]}, {"kind", fields[1]}, {"oid", fields[2]}, {"bytes", bytes}});
  }
  return entries;
}

Json changed_files(const std::string& raw) {
  const auto tokens = split(raw, '\0');
  // Each token ends with a NUL, so the split leaves one empty piece at the end that is not a
  // record. "M\0a\0R100\0b\0c\0" gives six tokens and five records; empty output gives one token
  // and none.
  const auto records = tokens.size() - 1;
  Json entries = Json::array();
  for (std::size_t at = 0; at < records;) {
    const auto& status = tokens[at++];
    if (status.empty() || std::string_view("ACDMRTUXB").find(status[0]) == std::string_view::npos ||
        !std::all_of(status.begin() + 1, status.end(), [](unsigned char c) { return std::isdigit(c); }))
      throw UserError("Unexpected Git change record.");
    // Drops the similarity score, so "R100" becomes "R".
    const auto letter = status.substr(0, 1);
    const auto& path = tokens[at++];
    if (letter == "R" || letter == "C") {
      if (at >= records) throw UserError("Incomplete Git rename record.");
      entries.push_back({{"status", letter}, {"oldPath", path}, {"path", tokens[at++]}});
    } else {
      entries.push_back({{"status", letter}, {"path", path}});
    }
  }
  return entries;
}

Json commit_files(const Json& row, const Json& query) {
  const auto work = workspace(row);
  const auto oid = resolve(work, query_value(query, "ref", "HEAD"));
  // --root compares a first commit with the empty tree; without it, such a commit would list no
  // changes.
  const auto changes =
      changed_files(git(work, {"diff-tree", "--no-commit-id", "-r", "--root", "-z", "-M", "--name-status", oid, "--"}));
  auto [files, truncated] = first(changes, CHANGE_LIMIT);
  return {{"oid", oid}, {"files", files}, {"truncated", truncated}};
}

Json comparison(const Json& row, const Json& query) {
  const auto work = workspace(row);
  const auto base = resolve(work, query_value(query, "base", "HEAD"));
  const auto head = resolve(work, query_value(query, "head", "HEAD"));
  const auto mode = query_text(query, "mode", "direct");
  if (mode != "direct" && mode != "merge-base") throw UserError("Choose direct or merge-base comparison.");
  std::string merge_base;
  try {
    merge_base = std::string(text::trim(git(work, {"merge-base", base, head})));
  } catch (const UserError&) {
    // Histories that share no commit: no merge base, which only the mode below refuses.
  }
  if (mode == "merge-base" && merge_base.empty())
    throw UserError("These revisions have no common ancestor. Use direct comparison.");
  // The merge base replaces `base` only for the file list and the patch. The counts below use the
  // revisions as chosen in both modes.
  const auto effective = mode == "merge-base" ? merge_base : base;
  // The three-dot range counts commits found on one side only, left for `base` and right for
  // `head`. With `head` two commits past `base` git prints 0 and 2, so `behind` is 0 and `ahead`
  // is 2.
  const auto counts = words(git(work, {"rev-list", "--left-right", "--count", base + "..." + head}));
  if (counts.size() != 2) throw UserError("Unexpected Git count record.");
  std::vector<std::string> patch_args = {"diff", "--no-ext-diff", "--no-textconv", "-M", effective, head, "--"};
  const auto path = query_text(query, "path", "");
  // Stands after "--", so git reads it as a path and never as a revision or option.
  if (!path.empty()) patch_args.push_back(path_name(work, path));
  const auto [patch, patch_truncated] = cut(git(work, patch_args), PATCH_LIMIT);
  const auto changes = changed_files(git(work, {"diff", "--name-status", "-z", "-M", effective, head, "--"}));
  auto [files, files_truncated] = first(changes, CHANGE_LIMIT);
  return {{"base", base},
          {"head", head},
          {"effectiveBase", effective},
          {"mergeBase", merge_base.empty() ? Json(nullptr) : Json(merge_base)},
          {"ahead", std::stoll(counts[1])},
          {"behind", std::stoll(counts[0])},
          {"mode", mode},
          {"files", files},
          {"filesTruncated", files_truncated},
          {"patch", patch},
          {"patchTruncated", patch_truncated}};
}

Json graph(const Json& row, const Json& query) {
  const auto work = workspace(row);
  const auto offset = page_number(query, "offset", 0);
  const auto limit = page_number(query, "limit", 100);
  if (offset < 0 || offset > OFFSET_LIMIT || limit < 1 || limit > PAGE_LIMIT)
    throw UserError("Use a history page of 1\u2013500 commits.");
  // Asks for one commit more than the page holds, which shows whether another page follows without
  // counting the history. With offset 0 and limit 100, 101 rows mean truncated, and the next
  // offset is 100.
  const auto log = git(work, {"log", "HEAD", "--all", "--topo-order", "--skip=" + std::to_string(offset),
                              "-" + std::to_string(limit + 1), "--format=%H%x00%P%x00%aI%x00%s%x00%an%x00%D"});
  Json rows = Json::array();
  for (const auto& line : output_lines(log)) {
    const auto fields = split(line, '\0', 6);
    if (fields.size() == 6) rows.push_back(commit_row(fields));
  }
  auto [commits, truncated] = first(rows, static_cast<std::size_t>(limit));
  return {{"commits", commits},
          {"truncated", truncated},
          {"nextOffset", truncated ? Json(offset + limit) : Json(nullptr)},
          {"refs", refs(work)},
          {"head", resolve(work, "HEAD")},
          {"scope", "Saved local history only; no remote fetch."}};
}

Json revision(const Json& row, const Json& query) {
  const auto work = workspace(row);
  const auto oid = resolve(work, query_value(query, "ref", "HEAD"));
  const auto entries = tree(work, oid);
  auto [files, truncated] = first(entries, FILE_LIST_LIMIT);
  Json result = {{"oid", oid}, {"files", files}, {"truncated", truncated}};
  const auto asked = query_text(query, "path", "");
  if (asked.empty()) return result;
  const auto name = path_name(work, asked);
  result["path"] = name;
  // Searches all entries, not the shortened list, so a file past the first 500 can still be
  // opened.
  const auto entry = std::find_if(entries.begin(), entries.end(), [&](const Json& e) { return e["path"] == name; });
  result["exists"] = entry != entries.end();
  result["isBinary"] = false;
  result["content"] = "";
  if (entry == entries.end()) return result;
  // Has to come before the size test, which could not read a null size as a number.
  if (!regular_file(*entry)) throw UserError("Choose a regular file in this revision.");
  // Judged by the size in the tree listing, so an oversized blob is never loaded.
  if ((*entry)["bytes"].get<std::uintmax_t>() > SHOWN_FILE_LIMIT)
    throw UserError("The revision viewer supports files up to 2 MB.");
  const auto content = blob_text(work, (*entry)["oid"].get<std::string>());
  // Binary means not UTF-8 or holding a NUL byte; `content` then stays the empty text set above.
  result["isBinary"] = !content || content->find('\0') != std::string::npos;
  if (!result["isBinary"].get<bool>()) result["content"] = *content;
  return result;
}

Json inspect(const Json& row, const Json& query) {
  const auto view = query_text(query, "inspect", "graph");
  if (view == "graph") return graph(row, query);
  if (view == "compare") return comparison(row, query);
  if (view == "revision") return revision(row, query);
  if (view == "commit") return commit_files(row, query);
  // The fallback is null and not "HEAD", so a checkout without a target is refused by resolve.
  if (view == "checkout") return checkout_plan(row, query_value(query, "ref", nullptr));
  throw UserError("Unknown Git inspection.");
}

}  // namespace quorvel::workers::git_review
