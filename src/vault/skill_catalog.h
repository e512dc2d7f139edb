#pragma once
// Public skills brought into a project under the owner's review: a cached copy of the
// public skill catalogue, the guarded HTTPS fetch every outside request goes through,
// the download of a catalogue entry's skill folder pinned to one Git commit with every
// file proved against its Git blob id, and the packages that the owner previews file
// by file, installs as a disabled project skill and removes again. Agents read the
// text files of installed packages.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/json.h"

namespace quorvel::vault::skill_catalog {

namespace fs = std::filesystem;

// The most bytes of one response, and of one skill folder's files together.
inline constexpr std::size_t MAX_BYTES = 2'097'152;

// Where the catalogue and the code host live, and how requests reach them.
struct Settings {
  std::string catalog;    // the catalogue page, on the raw-file host
  std::string web_host;   // the code host's web pages, which catalogue rows link to
  std::string api_host;   // its REST API
  std::string raw_host;   // its raw-file host
  std::string site_host;  // the public catalogue site (also reached under "www.")
  std::chrono::milliseconds stall{20000};     // on connecting and on every read
  std::chrono::milliseconds deadline{60000};  // on each whole request
  // Test settings only (see platform::http::ClientRequest): never set in production.
  std::vector<std::string> connect_to;
  std::string ca_file;

  // The four hosts any request may reach: raw-file, API, the site and "www." + site.
  std::set<std::string> hosts() const;
};

// The settings of this installation: the defaults, with QUORVEL_SKILL_CATALOG and
// QUORVEL_SKILL_SITE_HOST when set, and the test settings QUORVEL_SKILL_CONNECT_TO
// (entries separated by ",") and QUORVEL_SKILL_CA_FILE.
Settings settings();

// `url` unchanged when it is https on one of the hosts, without user name or password,
// on no port or 443; UserError "Skill sources must use the supported public HTTPS
// hosts." otherwise.
std::string allowed_url(const Settings& settings, const std::string& url);

// The body of a GET of `url`, at most `limit` bytes as received. Redirects are followed
// by hand, each new address through allowed_url before any request goes to it. The
// body is read to `limit` + 1 bytes at most: UserError "This skill response exceeds
// the download limit." past `limit`. Unavailable for a network failure, a time-out
// (`stall` on any wait, `deadline` on the whole request) or a status outside 2xx.
std::string fetch(const Settings& settings, const std::string& url, std::size_t limit = MAX_BYTES);

// The entries of a catalogue page's table rows (at most 3,000).
Json parse_catalog(const Settings& settings, const std::string& page);

// The catalogue view: the cached `skill-catalog.json` of `data` (or the default), with
// `error` when a refresh asked for here failed (the file then stays as it was), then
// `stale` and `networkOnOpen` false. Only `refresh` reaches the network; a successful
// one replaces the file whole.
Json catalog(const Settings& settings, const fs::path& data, bool refresh = false);

// --- Pinned download ---

// `name` unchanged when it is a relative path inside a package; UserError "The skill
// contains an invalid file path." otherwise.
const std::string& relative(const std::string& name);

// The folder of package `pid` inside the project's vault (created: the vault folder only).
fs::path package_root(const fs::path& project, const std::string& pid);

struct Download {
  Json manifest;                              // name, source, commit, folder, instructions, files, license, bytes
  std::vector<std::pair<std::string, std::string>> files;  // relative name to bytes, in download order
};

// Downloads the skill folder of catalogue `entry` (its `url` and `name`) pinned to one
// commit. Writes nothing; every refusal is a UserError with the owner's sentence.
Download download(const Settings& settings, const Json& entry);

// The stored manifest of package `row` once every listed file is proved unchanged;
// UserError "This downloaded package changed. Preview a fresh copy before installing."
Json verify(const fs::path& project, const Json& row);

// --- Packages ---

// Creates the tables of project skills and links, and of packages, when missing.
void setup(const fs::path& project);

// The owner's skills screen: {catalog (no network), packages (not removed, newest
// first), retention}.
Json state(const Settings& settings, const fs::path& data, const fs::path& project);

// One package file as text for the owner's review: {path, text, sha256}.
Json preview_resource(const fs::path& project, const std::string& pid, const std::string& name);

// The owner's commands "refresh-catalog", "preview" (of `entryId`), "install" (with
// `id`, `version` and `reviewHash`) and "remove" (with `id` and `version`).
Json action(const Settings& settings, const fs::path& data, const fs::path& project, const Json& body);

// An installed package's skill with its `source`, `commit`, `resources` and, when
// `resource` names one, its text; any other skill unchanged.
Json resources(const fs::path& project, const Json& skill, const std::optional<std::string>& resource);

}  // namespace quorvel::vault::skill_catalog
