// The guarded fetch and the cached public skill catalogue.
#include "vault/skill_catalog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "platform/uuid.h"

namespace quorvel::vault::skill_catalog {

namespace {

namespace http = platform::http;
namespace files = platform::files;
using platform::text::code_point_prefix;

constexpr const char* HOSTS_ONLY = "Skill sources must use the supported public HTTPS hosts.";
constexpr std::size_t MAX_ENTRIES = 3000;
// Hops 0 to 9 may move on to a new address and a redirect answered at hop 10 raises Unavailable,
// so one fetch sends at most eleven requests.
constexpr int MAX_HOPS = 10;
// One day, in the unit that seconds_now and "fetchedAt" use.
constexpr double STALE_SECONDS = 86400;

// A variable set to the empty text counts as unset and gives the fallback.
std::string variable(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// Other 3xx statuses, such as 304, are left out and end in fetch's error for a status outside 2xx.
bool redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The address a Location header names, read against the address that answered.
std::string joined(const std::string& base, const std::string& location) {
  // A location with its own scheme is already complete. Nothing is checked here: fetch passes the
  // result through allowed_url.
  const auto target = http::split_url(location);
  if (!target.scheme.empty()) return location;
  const auto from = http::split_url(base);
  if (location.starts_with("//")) return from.scheme + ":" + location;
  const std::string origin = from.scheme + "://" + from.netloc;
  if (location.starts_with("/")) return origin + location;
  // The folder is the path up to and including its last slash: against the path "/a/b", the
  // location "c" gives "/a/c". Without a slash, npos + 1 wraps to 0 and the folder is empty, so
  // "/" takes its place.
  const std::string folder = from.path.substr(0, from.path.rfind('/') + 1);
  return origin + (folder.empty() ? "/" : folder) + location;
}

// Every "*" and "`" (and, for headings, "_") removed.
std::string without(std::string_view text, std::string_view marks) {
  std::string out;
  for (char c : text)
    if (marks.find(c) == std::string_view::npos) out += c;
  return out;
}

std::string trimmed(std::string_view text) { return std::string(platform::text::trim(text)); }

// The page's lines: they end at LF, CR, CR LF, VT, FF, U+001C to U+001E, U+0085,
// U+2028 and U+2029.
std::vector<std::string> lines(const std::string& page) {
  std::vector<std::string> found;
  std::string line;
  for (std::size_t at = 0; at < page.size();) {
    const auto step = platform::utf8::step(page, at);
    // Invalid bytes stand as U+FFFD for this test alone: they end no line, and their original
    // bytes go into it.
    const char32_t c = step.valid ? step.code_point : 0xFFFD;
    const bool end = c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 ||
                     c == 0x2028 || c == 0x2029;
    if (end) {
      found.push_back(std::move(line));
      // A moved-from string has no specified content, so it is emptied before the next line
      // collects in it.
      line.clear();
      // Passes the CR here and the LF with the step below, so that CR LF ends one line instead of
      // two.
      if (c == '\r' && at + 1 < page.size() && page[at + 1] == '\n') ++at;
    } else {
      line.append(page, at, step.length);
    }
    at += step.length;
  }
  // Text after the last line end is still a line; a page that ends in a line end gives no extra
  // empty one.
  if (!line.empty()) found.push_back(std::move(line));
  return found;
}

// The text after a level-2 or level-3 heading's marks and white space; none otherwise.
std::optional<std::string> heading(const std::string& line) {
  std::size_t marks = 0;
  while (marks < line.size() && line[marks] == '#') ++marks;
  if (marks != 2 && marks != 3) return std::nullopt;
  const std::string rest = line.substr(marks);
  const std::string text = trimmed(rest);
  // Equal sizes mean that trimming removed nothing, so "##Tools" is no heading, while "## Tools"
  // leaves " Tools" (6 bytes) against "Tools" (5).
  if (text.empty() || text.size() == rest.size()) return std::nullopt;
  // Trimmed again because removing the marks can expose white space that they enclosed.
  return trimmed(without(text, "*_`"));
}

// The trimmed cells between the first and the last bar. "| a | b | c |" splits into five pieces,
// and dropping the outer two leaves three cells; a row without its closing bar loses its last
// cell.
std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t bar; (bar = row.find('|', start)) != std::string::npos; start = bar + 1)
    pieces.push_back(row.substr(start, bar - start));
  pieces.push_back(row.substr(start));
  if (pieces.size() < 2) return {};
  std::vector<std::string> inner;
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) inner.push_back(trimmed(pieces[i]));
  return inner;
}

// The first https address in a cell, ended by white space, a closing parenthesis or an angle
// bracket, so a Markdown link's target comes out without its parenthesis. Empty when there is
// none.
std::string first_link(const std::string& cell) {
  const std::size_t start = cell.find("https://");
  if (start == std::string::npos) return "";
  const std::size_t end = cell.find_first_of(" \t\n\r\f\v)<>", start);
  return cell.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The system clock, not the steady one, because the value is stored in the cache and compared by
// later runs.
double seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Writes the cache through "skill-catalog-<random>.new", created exclusively and
// private to the owner, renamed over the cache in one step; the temporary file never
// survives the call.
void write_cache(const fs::path& data, const Json& value) {
  files::create_private_folders(data);
  const fs::path temp = data / ("skill-catalog-" + platform::uuid::v4() + ".new");
  const std::string text = platform::json_text(value, platform::Style::compact_raw());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw FolderUnavailable(temp.string() + ": " + std::strerror(errno));
  bool written = true;
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    // A short write goes on from where it stopped and an interrupted one is tried again; a result
    // of 0 or another error ends the loop as a failure.
    written = wrote > 0 || (wrote < 0 && errno == EINTR);
    if (wrote > 0) done += static_cast<std::size_t>(wrote);
  }
  const int error = errno;
  // The bytes are flushed before the rename, so that the cache's name does not come to point at
  // content still unwritten after a crash.
  written = written && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), (data / "skill-catalog.json").c_str()) != 0) {
    const int failed = written ? errno : error;
    ::unlink(temp.c_str());
    throw FolderUnavailable((data / "skill-catalog.json").string() + ": " + std::strerror(failed));
  }
}

// The stored catalogue, or an empty one when the file is missing, is not UTF-8 or holds no JSON
// object. The "fetchedAt" of 0 makes catalog mark that default as stale.
Json cached(const Settings& settings, const fs::path& data) {
  try {
    const auto text = files::read_file_if_exists(data / "skill-catalog.json");
    if (text && files::valid_utf8(*text)) {
      Json value = platform::parse_json(*text);
      if (value.is_object()) return value;
    }
  } catch (const Failure&) {
    // An unreadable cache reads as no cache at all.
  }
  return {{"entries", Json::array()}, {"fetchedAt", 0}, {"source", settings.catalog}};
}

Json refreshed(const Settings& settings) {
  const std::string page = fetch(settings, settings.catalog);
  if (!files::valid_utf8(page)) throw UserError("The catalog page is not UTF-8 text.");
  Json entries = parse_catalog(settings, page);
  // A page without one usable row counts as a failure. Throwing here keeps catalog from reaching
  // write_cache, which would replace a good copy with an empty one.
  if (entries.empty()) throw UserError("The catalog format changed; the previous copy is retained.");
  return {{"entries", entries},
          {"fetchedAt", seconds_now()},
          {"source", settings.catalog},
          {"sha256", platform::crypto::sha256_hex(page)}};
}

}  // namespace

// web_host is left out on purpose of this set: catalogue rows may link to it, but allowed_url
// refuses requests to it.
std::set<std::string> Settings::hosts() const { return {raw_host, api_host, site_host, "www." + site_host}; }

Settings settings() {
  Settings given;
  given.web_host = "github.com";
  given.api_host = "api.github.com";
  given.raw_host = "raw.githubusercontent.com";
  given.site_host = variable("QUORVEL_SKILL_SITE_HOST", "skills.quorvel.dev");
  // Built from raw_host, which therefore has to be set first.
  given.catalog = variable("QUORVEL_SKILL_CATALOG", "https://" + given.raw_host + "/quorvel/skills/main/README.md");
  const std::string connect_to = variable("QUORVEL_SKILL_CONNECT_TO", "");
  for (std::size_t start = 0; start < connect_to.size();) {
    // The minimum turns "no further comma" into the end of the text, so the last entry is taken
    // and the loop ends. Empty entries are skipped: "a,,b" gives "a" and "b".
    const std::size_t comma = std::min(connect_to.find(',', start), connect_to.size());
    if (comma > start) given.connect_to.push_back(connect_to.substr(start, comma - start));
    start = comma + 1;
  }
  given.ca_file = variable("QUORVEL_SKILL_CA_FILE", "");
  return given;
}

std::string allowed_url(const Settings& settings, const std::string& url) {
  const auto parts = http::split_url(url);
  const auto port = parts.port.value_or("443");
  // Tested before std::stoi, which would throw on a port without digits or on one too large for an
  // int.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  const bool port_443 = digits && std::stoi(port) == 443;
  if (parts.scheme != "https" || !settings.hosts().contains(parts.host) || !parts.user.empty() ||
      !parts.password.empty() || !port_443)
    throw UserError(HOSTS_ONLY);
  return url;
}

// Sends one request per hop and loops here on redirects, so that allowed_url sees each address
// before it is contacted. The other outcomes leave the loop by returning the body or throwing.
std::string fetch(const Settings& settings, const std::string& url, std::size_t limit) {
  std::string address = allowed_url(settings, url);
  // Set once, before the loop: all hops share this one time allowance.
  const auto deadline = std::chrono::steady_clock::now() + settings.deadline;
  for (int hop = 0;; ++hop) {
    http::ClientRequest request;
    request.url = address;
    request.headers.add("User-Agent", "Quorvel-Skill-Preview");
    request.headers.add("Accept", "application/vnd.github+json");
    // The client must hand redirects back instead of following them, or a new host would be
    // contacted unchecked.
    request.max_redirects = 0;
    // One byte over the limit, with truncation allowed, tells a body of exactly `limit` bytes from
    // a longer one without reading the rest.
    request.max_bytes = limit + 1;
    request.keep_truncated = true;
    request.stall_timeout = settings.stall;
    // Past the deadline the remainder is zero or negative, so it is raised to 1 ms to stay a
    // positive time-out.
    request.timeout = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()),
                               std::chrono::milliseconds(1));
    request.connect_to = settings.connect_to;
    request.ca_file = settings.ca_file;
    auto answer = http::fetch(request);
    // A redirect status without a Location header falls through to the status check and raises
    // Unavailable.
    if (redirect(answer.status) && answer.headers.get("Location")) {
      if (hop >= MAX_HOPS) throw Unavailable("The skill source redirected too many times.");
      address = allowed_url(settings, joined(address, answer.headers.value("Location")));
      continue;
    }
    if (answer.status < 200 || answer.status > 299)
      throw Unavailable("The skill source answered with HTTP status " + std::to_string(answer.status) + ".");
    allowed_url(settings, answer.url);
    if (answer.body.size() > limit) throw UserError("This skill response exceeds the download limit.");
    // The body is a member of a local object, which a plain return would copy.
    return std::move(answer.body);
  }
}

// Reads rows as name, description and link in their first three cells, and files each under the
// latest heading above it. Header and divider rows drop out because their third cell has no https
// link.
Json parse_catalog(const Settings& settings, const std::string& page) {
  Json entries = Json::array();
  std::string category = "Skills";
  std::set<std::pair<std::string, std::string>> seen;
  const std::set<std::string> linked_hosts = {settings.web_host, settings.site_host, "www." + settings.site_host};
  for (const auto& raw : lines(page)) {
    const std::string line = trimmed(raw);
    if (auto title = heading(line)) category = *title;
    if (!line.starts_with("|")) continue;
    const auto row = cells(line);
    if (row.size() < 3) continue;
    const std::string link = first_link(row[2]);
    const std::string name = trimmed(without(row[0], "*`"));
    if (link.empty() || name.empty()) continue;
    const auto parts = http::split_url(link);
    // The host is tested first, so a refused link is not recorded as seen. Only the same name with
    // the same link is a duplicate.
    if (!linked_hosts.contains(parts.host) || !seen.insert({name, link}).second) continue;
    std::string owner = "Source page";
    if (parts.host == settings.web_host) {
      std::string path = parts.path;
      while (!path.empty() && path.front() == '/') path.erase(0, 1);
      while (!path.empty() && path.back() == '/') path.pop_back();
      owner = path.substr(0, path.find('/'));
    }
    // Hashed from the full name, before the cut to 100 code points, and the link: the id stays the
    // same across refreshes while these two do, even if the description or category changes.
    entries.push_back({{"id", platform::crypto::sha256_hex(name + "\n" + link).substr(0, 24)},
                       {"name", std::string(code_point_prefix(name, 100))},
                       {"description", std::string(code_point_prefix(without(row[1], "*`"), 1500))},
                       {"url", link},
                       {"category", std::string(code_point_prefix(category, 150))},
                       {"owner", owner}});
    if (entries.size() == MAX_ENTRIES) break;
  }
  return entries;
}

Json catalog(const Settings& settings, const fs::path& data, bool refresh) {
  Json current = cached(settings, data);
  if (refresh) {
    try {
      // If this throws, `current` still holds the cached copy. If write_cache throws, the view
      // shows the new entries with `error`, and the file keeps the old ones.
      current = refreshed(settings);
      write_cache(data, current);
    } catch (const Failure& failure) {
      current["error"] = std::string(code_point_prefix(failure.sentence, 300));
    } catch (const fs::filesystem_error& failure) {
      current["error"] = std::string(code_point_prefix(files::describe(failure), 300));
    }
  }
  const Json fetched = current.value("fetchedAt", Json(0));
  // The cached file may hold a "fetchedAt" of another type, which counts as stale. This member and
  // the next are set after the write, so they are not stored by this call.
  current["stale"] = !fetched.is_number() || seconds_now() - fetched.get<double>() > STALE_SECONDS;
  current["networkOnOpen"] = false;
  return current;
}

}  // namespace quorvel::vault::skill_catalog
