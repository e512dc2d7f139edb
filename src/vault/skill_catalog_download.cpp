// The download of one catalogue entry's skill folder, pinned to one Git commit, with
// every file proved against the blob id that the commit's tree lists.
#include <algorithm>
#include <array>
#include <map>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "platform/utf8.h"
#include "platform/uuid.h"
#include "vault/project_vault.h"
#include "vault/skill_catalog.h"

namespace quorvel::vault::skill_catalog {

namespace {

namespace http = platform::http;
namespace files = platform::files;

constexpr const char* CHOOSE_SOURCE = "Choose a GitHub repository or explicit skill folder.";
// Cap on the repository licence's download; license_record also skips a licence whose listed size
// is not below it.
constexpr std::size_t LICENSE_BYTES = 150'000;
// In order of preference: the first name found wins.
constexpr std::array<const char*, 4> LICENSES = {"LICENSE", "LICENSE.md", "LICENSE.txt", "LICENCE"};

// Where a skill comes from, as source_url reads it. An empty `ref` stands for the default branch
// and an empty `folder` for one that chosen_folder has to find; `url` is the code host's address,
// even when the entry linked to a catalogue site page.
struct Source {
  std::string owner, repo, ref, folder, url;
};

// The owner and repository names go into request addresses without percent-encoding, so other
// characters are refused here.
bool plain_segment(const std::string& part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '.' || c == '-';
  });
}

// Empty parts are kept, so "a//b" gives "a", "" and "b"; relative counts on this to refuse doubled
// and trailing slashes.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

std::string strip_slashes(std::string text) {
  while (!text.empty() && text.front() == '/') text.erase(0, 1);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string strict_text(const std::string& bytes, const char* refusal) {
  if (!files::valid_utf8(bytes)) throw UserError(refusal);
  return bytes;
}

// The first tree address of the code host's web pages on a catalogue site page.
std::string tree_address(const Settings& settings, const std::string& page) {
  const std::string prefix = "https://" + settings.web_host + "/";
  // The characters that end an address in a page's markup or text: white space, quotes and angle
  // brackets.
  const auto allowed = [](unsigned char c) {
    return !(std::isspace(c) || (c >= 0x1C && c <= 0x1F) || c == '"' || c == '\'' || c == '<' || c == '>');
  };
  for (std::size_t at = page.find(prefix); at != std::string::npos; at = page.find(prefix, at + 1)) {
    std::size_t end = at + prefix.size();
    while (end < page.size() && allowed(page[end])) ++end;
    const std::string run = page.substr(at + prefix.size(), end - at - prefix.size());
    // The search starts at 1 so that something precedes "/tree/", and the next test wants a ref
    // after it. In "acme/tools/tree/main" the match is at 10, and 10 + 6 is below the length of
    // 20.
    const std::size_t tree = run.find("/tree/", 1);
    if (tree == std::string::npos || tree + 6 >= run.size()) continue;
    std::string address = page.substr(at, end - at);
    // Punctuation that closes a sentence or a Markdown link is not part of the address.
    while (!address.empty() && (address.back() == ')' || address.back() == '.' || address.back() == ','))
      address.pop_back();
    return address;
  }
  throw UserError("This catalog page has no supported GitHub source.");
}

// Turns an entry's link into a Source. A catalogue site page is fetched first and replaced by the
// tree address found on it; from there both kinds of link pass the same checks.
Source source_url(const Settings& settings, const std::string& given) {
  std::string url = given;
  auto parts = http::split_url(url);
  if (parts.host == settings.site_host || parts.host == "www." + settings.site_host) {
    url = tree_address(settings, strict_text(fetch(settings, url), "The catalog page is not UTF-8 text."));
    parts = http::split_url(url);
  }
  const auto path = split(strip_slashes(parts.path), '/');
  // Comparing the whole netloc, not just the host, also refuses an address with a port.
  if (parts.scheme != "https" || parts.netloc != settings.web_host || parts.has_user || !parts.query.empty() ||
      !parts.fragment.empty() || path.size() < 2 || !plain_segment(path[0]) || !plain_segment(path[1]))
    throw UserError(CHOOSE_SOURCE);
  Source source{path[0], path[1], "", "", url};
  if (path.size() > 2) {
    // Beyond owner and repository, the path must go on with "tree" and a ref:
    // "acme/tools/tree/main/skills/pdf" gives the ref "main" and the folder "skills/pdf".
    if (path.size() < 4 || path[2] != "tree") throw UserError("Use a repository or tree source URL.");
    // Decoded because download encodes the ref again for its commit request. The ref is one path
    // segment, so a branch name with a slash has to arrive with that slash encoded.
    source.ref = http::percent_decode(path[3]);
    for (std::size_t i = 4; i < path.size(); ++i) source.folder += (i > 4 ? "/" : "") + path[i];
    // Called for its exception; the returned name is not needed.
    if (!source.folder.empty()) relative(source.folder);
  }
  return source;
}

// A member of a REST answer that the download reads.
const Json& needed(const Json& answer, const char* key) {
  // Checked first because the const operator[] must not be used with a missing key. The result
  // refers into `answer`, which has to outlive it.
  if (!answer.is_object() || !answer.contains(key))
    throw UserError(std::string("The skill source's answer lacks \"") + key + "\".");
  return answer[key];
}

// Returns a copy, so callers may pass a temporary answer, as download does with rest.
std::string needed_text(const Json& answer, const char* key) {
  const Json& value = needed(answer, key);
  if (!value.is_string()) throw UserError(std::string("The skill source's answer has no text \"") + key + "\".");
  return value.get<std::string>();
}

// Git's object id of a file: the SHA-1 of "blob ", the size in decimal, a zero byte and the
// content. For "hello" that is "blob 5", the zero byte and the five letters. The zero is appended
// as a char because a string literal would end at it.
std::string blob_id(const std::string& bytes) {
  return platform::crypto::hex(platform::crypto::sha1("blob " + std::to_string(bytes.size()) + '\0' + bytes));
}

// Git's full SHA-1 commit id. A branch or short name is refused, since it would not pin the later
// requests to one state.
bool lower_hex_commit(const std::string& commit) {
  return commit.size() == 40 && std::all_of(commit.begin(), commit.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The listed size of a tree entry; MAX_BYTES + 1 when it lists none.
std::size_t listed_size(const Json& item) {
  const Json size = item.value("size", Json());
  // A missing, negative or non-integer size counts as too large, so download refuses the file
  // before requesting it. The cap below also keeps the sum with `total` from overflowing.
  if (!size.is_number_unsigned() && !(size.is_number_integer() && size.get<std::int64_t>() >= 0)) return MAX_BYTES + 1;
  return std::min<std::uint64_t>(size.get<std::uint64_t>(), MAX_BYTES + 1);
}

// Git's modes for an ordinary and an executable file; symbolic links and submodules have others.
bool regular_mode(const std::string& mode) { return mode == "100644" || mode == "100755"; }

// Makes an entry's name usable as a folder name: "PDF tools" becomes "PDF-tools". Dots at both
// ends are removed, and a name of dots alone gives the empty text.
std::string sanitised(const std::string& name) {
  std::string out;
  for (std::size_t at = 0; at < name.size();) {
    const unsigned char c = name[at];
    const bool plain = c < 0x80 && (std::isalnum(c) || c == '_' || c == '.' || c == '-');
    out += plain ? static_cast<char>(c) : '-';
    // One "-" per character, whatever its length in bytes.
    at += platform::utf8::step(name, at).length;
  }
  const std::size_t first = out.find_first_not_of('.');
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of('.') - first + 1);
}

// The commit's listing twice over: `entries` in the order received, for choosing files, and
// `by_name` for looking up a path.
struct Tree {
  std::vector<Json> entries;
  std::map<std::string, Json> by_name;
};

// Tries the repository root, then "skills/", ".claude/skills/" and the plain name, and takes the
// first that has a SKILL.md. For "pdf", a SKILL.md at the root wins over "skills/pdf". An empty
// result means the root, so download then selects the whole repository.
std::string chosen_folder(const Tree& tree, const std::string& name) {
  const std::string clean = sanitised(name);
  for (const std::string& candidate : {std::string(), "skills/" + clean, ".claude/skills/" + clean, clean})
    if (tree.by_name.contains(candidate.empty() ? "SKILL.md" : candidate + "/SKILL.md")) return candidate;
  throw UserError("No SKILL.md was found at the catalog’s supported skill locations.");
}

// Prefers a licence inside the skill folder, whose bytes download has already fetched and proved;
// otherwise it takes one from the repository root. It reads the package's files and the manifest's
// "folder", so both must be filled before the call.
Json license_record(const Settings& settings, const Source& source, const std::string& commit, const Tree& tree,
                    const Download& package) {
  std::optional<std::string> folder_license, repository_license;
  for (const char* name : LICENSES) {
    const auto kept = std::find_if(package.files.begin(), package.files.end(),
                                   [&](const auto& file) { return file.first == name; });
    if (!folder_license && kept != package.files.end()) folder_license = name;
    if (!repository_license && tree.by_name.contains(name)) repository_license = name;
  }
  if (folder_license) {
    const auto& bytes = std::find_if(package.files.begin(), package.files.end(), [&](const auto& file) {
                          return file.first == *folder_license;
                        })->second;
    const std::string folder = package.manifest.at("folder");
    return {{"path", folder.empty() ? *folder_license : folder + "/" + *folder_license},
            {"text", files::utf8_replace_invalid(bytes)},
            {"note", "Skill-folder license supplied as provenance."}};
  }
  // "text" stays null when there is no licence, or when the one found is not a regular file or too
  // large; "path" still names one that was found.
  Json record = {{"path", repository_license ? Json(*repository_license) : Json()},
                 {"text", Json()},
                 {"note", "Repository license supplied as provenance; individual files may specify additional terms."}};
  if (!repository_license) return record;
  const Json& item = tree.by_name.at(*repository_license);
  // A listing without a size falls back to MAX_BYTES, which fails the next test, so such a licence
  // is not fetched.
  const Json size = item.value("size", Json(MAX_BYTES));
  const bool small = size.is_number_integer() && size.get<std::int64_t>() >= 0 && size.get<std::int64_t>() < 150000;
  if (regular_mode(item.value("mode", "")) && small) {
    const std::string bytes = fetch(settings,
                                    "https://" + settings.raw_host + "/" + source.owner + "/" + source.repo + "/" +
                                        commit + "/" + *repository_license,
                                    LICENSE_BYTES);
    // Proved on the received bytes, before invalid UTF-8 is replaced for display, which could
    // change them.
    if (blob_id(bytes) != item.value("sha", "")) throw UserError("The repository license changed during download.");
    record["text"] = files::utf8_replace_invalid(bytes);
  }
  return record;
}

// `suffix` is empty for the repository's own record or starts with "/".
Json rest(const Settings& settings, const Source& source, const std::string& suffix) {
  const std::string bytes =
      fetch(settings, "https://" + settings.api_host + "/repos/" + source.owner + "/" + source.repo + suffix);
  return platform::parse_json(strict_text(bytes, "The skill source's answer is not UTF-8 text."));
}

}  // namespace

const std::string& relative(const std::string& name) {
  bool valid = !name.empty() && name.find_first_of("\\:") == std::string::npos && name.front() != '/';
  // After a failed first test the list is empty and the loop does nothing. "docs/a.md" passes;
  // "docs/", "a/../b" and ".GIT/config" do not.
  for (const auto& part : valid ? split(name, '/') : std::vector<std::string>{})
    if (part.empty() || part == "." || part == ".." || platform::unicode::lower(part) == ".git") valid = false;
  if (!valid) throw UserError("The skill contains an invalid file path.");
  return name;
}

fs::path package_root(const fs::path& project, const std::string& pid) {
  return files::safe_target(location(project, true), "skill-packages/" + platform::uuid::canonical(pid));
}

// Resolves the link to a source, the ref to a commit and the commit to its file listing, then
// picks the folder and fetches its files one by one. All requests after the commit lookup name the
// commit, so a branch that moves meanwhile cannot mix two states. A failed check throws, and the
// partly filled package is dropped.
Download download(const Settings& settings, const Json& entry) {
  const Source source = source_url(settings, needed_text(entry, "url"));
  std::string ref = source.ref;
  if (ref.empty()) ref = needed_text(rest(settings, source, ""), "default_branch");
  const std::string commit = needed_text(rest(settings, source, "/commits/" + http::percent_encode(ref)), "sha");
  if (!lower_hex_commit(commit)) throw UserError("The source did not return an immutable commit.");
  const Json listing = rest(settings, source, "/git/trees/" + commit + "?recursive=1");
  // A cut listing could lack files of the skill, which would then be left out unnoticed.
  if (platform::truthy(listing.value("truncated", Json(false))))
    throw UserError("This repository listing is incomplete; choose a smaller source.");
  Tree tree;
  const Json items = listing.value("tree", Json::array());
  for (const auto& item : items) {
    tree.entries.push_back(item);
    tree.by_name[needed_text(item, "path")] = item;
  }
  const std::string entry_name = needed_text(entry, "name");
  const std::string folder = source.folder.empty() ? chosen_folder(tree, entry_name) : source.folder;
  // The closing slash keeps the folder "skills/pdf" from also matching
  // "skills/pdf-tools/SKILL.md".
  const std::string prefix = folder.empty() ? "" : folder + "/";
  std::vector<Json> chosen;
  // Folders are dropped, but submodules stay in, so that the type check below refuses them instead
  // of leaving them out silently.
  for (const auto& item : tree.entries)
    if (needed_text(item, "path").starts_with(prefix) && needed_text(item, "type") != "tree") chosen.push_back(item);
  if (chosen.empty() || chosen.size() > 60) throw UserError("Choose one skill folder with at most 60 files.");

  Download package;
  package.manifest = Json::object();
  Json listed = Json::object();
  std::set<std::string> taken;
  std::size_t total = 0;
  for (const auto& item : chosen) {
    const std::string path = needed_text(item, "path");
    const std::string name = relative(path.substr(prefix.size()));
    // Five slashes allow six levels, as in "a/b/c/d/e/f.md". Names are compared with case folded
    // because "README.md" and "readme.md" would be one file on a case-insensitive file system.
    if (std::count(name.begin(), name.end(), '/') > 5 || !taken.insert(platform::unicode::fold_case(name)).second)
      throw UserError("The skill has excessive nesting or case-colliding paths.");
    if (needed_text(item, "type") != "blob" || !regular_mode(needed_text(item, "mode")))
      throw UserError("Linked skill files and submodules are unsupported.");
    // The listed size refuses a large file before it is requested; the fetch limit below then
    // holds the bytes received to what is left. After 2,000,000 bytes, that is 97,152.
    if (total + listed_size(item) > MAX_BYTES) throw UserError("The skill exceeds 2 MB.");
    std::string bytes = fetch(settings,
                              "https://" + settings.raw_host + "/" + source.owner + "/" + source.repo + "/" + commit +
                                  "/" + http::percent_encode(path, "_.-~/"),
                              MAX_BYTES - total);
    if (blob_id(bytes) != needed_text(item, "sha"))
      throw UserError("A downloaded file does not match the pinned Git blob.");
    total += bytes.size();
    // Recorded here because the next statement moves the bytes away. verify later compares the
    // stored files with these sizes and digests.
    listed[name] = {{"bytes", bytes.size()}, {"sha256", platform::crypto::sha256_hex(bytes)}};
    package.files.emplace_back(name, std::move(bytes));
  }
  const auto skill_file = std::find_if(package.files.begin(), package.files.end(),
                                       [](const auto& file) { return file.first == "SKILL.md"; });
  if (skill_file == package.files.end()) throw UserError("This folder has no SKILL.md.");
  const std::string instructions = strict_text(skill_file->second, "SKILL.md must be UTF-8 text.");
  // Counted in code points, not bytes, so text in other scripts gets the same allowance.
  const std::size_t length = platform::text::code_points(instructions);
  if (length < 1 || length > 30000) throw UserError("Skill instructions currently support up to 30,000 characters.");
  package.manifest = {{"name", std::string(platform::text::code_point_prefix(source.owner + "/" + entry_name, 100))},
                      {"source", source.url},
                      {"commit", commit},
                      {"folder", folder},
                      {"instructions", instructions},
                      {"files", listed}};
  package.manifest["license"] = license_record(settings, source, commit, tree, package);
  package.manifest["bytes"] = total;
  return package;
}

// Compares the files on disk with the sizes and digests in the row's manifest, and returns that
// manifest only when all of them match.
Json verify(const fs::path& project, const Json& row) {
  const Json manifest = platform::parse_json(row.at("manifest").get<std::string>());
  const fs::path root = package_root(project, row.at("id").get<std::string>());
  for (const auto& [name, record] : manifest.at("files").items()) {
    // The names come back from storage, so they pass through relative again before they become
    // paths.
    const fs::path path = files::safe_target(root, "files/" + relative(name));
    // symlink_status does not follow links, so a symbolic link put in a file's place gives no size
    // and is refused.
    const auto size = std::filesystem::is_regular_file(std::filesystem::symlink_status(path))
                          ? std::optional(std::filesystem::file_size(path))
                          : std::nullopt;
    // The size is compared first, so a missing file or one of another length is refused without
    // being hashed.
    if (!size || Json(*size) != record.at("bytes") ||
        platform::crypto::file_sha256_hex(path) != record.at("sha256").get<std::string>())
      throw UserError("This downloaded package changed. Preview a fresh copy before installing.");
  }
  return manifest;
}

}  // namespace quorvel::vault::skill_catalog
