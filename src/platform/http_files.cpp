// Static files as a standard file-serving handler answers them: path mapping,
// folder redirects, index pages, listings and If-Modified-Since.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <filesystem>
#include <utility>

#include "platform/http.h"
#include "platform/http_text.h"

namespace quorvel::platform::http {
namespace {

namespace fs = std::filesystem;

// Keys are lower case and include the dot, because content_type lowers the suffix before
// comparing; a key with a capital letter would never match.
constexpr std::pair<std::string_view, std::string_view> content_types[] = {
    {".html", "text/html"},
    {".htm", "text/html"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain"},
    {".md", "text/markdown"},
    {".csv", "text/csv"},
    {".xml", "text/xml"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".bz2", "application/x-bzip2"},
    {".xz", "application/x-xz"},
    {".tar", "application/x-tar"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/x-wav"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
};

// The suffix of the last path segment, a leading dot not counting ("x.tar.gz" -> ".gz").
std::string_view extension(std::string_view file_name) {
  const std::size_t slash = file_name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  // Leading dots belong to the name, so the last dot must come after the first other character.
  // ".profile" has its only dot at 0 and its first other character at 1, hence no suffix; a name
  // made of dots alone has none either.
  const std::size_t first = base.find_first_not_of('.');
  const std::size_t dot = base.rfind('.');
  if (first == std::string_view::npos || dot == std::string_view::npos || dot < first) return {};
  return base.substr(dot);
}

// A browser reads "//host/..." as another host: a path keeps one leading "/".
std::string one_leading_slash(std::string_view target) {
  if (!target.starts_with("//")) return std::string(target);
  // "///a/b" becomes "/a/b", and a target of slashes alone becomes "/".
  const std::size_t first = target.find_first_not_of('/');
  return "/" + std::string(first == std::string_view::npos ? std::string_view{} : target.substr(first));
}

// Puts the parts of a split URL together again, the path being passed separately so that a caller
// can change it. Without a scheme, host or user the result stays relative to the host: path
// "/docs/" with query "v=2" gives "/docs/?v=2".
std::string join_url(const Url& url, const std::string& path) {
  std::string text = path;
  const bool authority = !url.netloc.empty() || url.has_user;
  if (authority || ((url.scheme == "http" || url.scheme == "https") && !path.starts_with("//"))) {
    if (!text.empty() && text[0] != '/') text = "/" + text;
    std::string netloc = url.netloc;
    // The user and password are told by their flags, not by their text, so an empty user still
    // yields its "@".
    if (url.has_user) netloc = url.user + (url.has_password ? ":" + url.password : "") + "@" + netloc;
    text = "//" + netloc + text;
  }
  if (!url.scheme.empty()) text = url.scheme + ":" + text;
  if (!url.query.empty()) text += "?" + url.query;
  if (!url.fragment.empty()) text += "#" + url.fragment;
  return text;
}

// The slash goes onto the path alone, so a query stays behind it: "/docs?v=2" leads to
// "/docs/?v=2". Without the final slash a browser would resolve the page's relative links against
// the parent folder.
Response redirect_to_folder(const std::string& target) {
  const Url url = split_url(target);
  Response response;
  response.status = 301;
  response.headers.add("Location", join_url(url, url.path + "/"));
  response.headers.add("Content-Length", "0");
  return response;
}

// The error_code overload answers false for a missing or unreadable path where the other one would
// throw.
bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

Response listing(const fs::path& folder, const std::string& target) {
  std::error_code error;
  std::vector<std::string> names;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    names.push_back(entry->path().filename().string());
  }
  // Tested before the loop below reuses `error`. A failure halfway through the folder also ends
  // here, so a partial list is never shown.
  if (error) return error_page(404, "No permission to list directory");
  std::sort(names.begin(), names.end());
  // The byte order from the first sort settles names that differ only in case, whatever order the
  // folder gave them in: b, a, B, A comes out as A, a, B, b.
  std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return lower(a) < lower(b); });
  const std::string title = "Directory listing for " + html_escape(percent_decode(target));
  std::string page = "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
                     "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n<hr>\n<ul>\n";
  for (const auto& name : names) {
    const fs::path full = folder / name;
    std::string shown = name, link = name;
    // is_directory follows symbolic links, so a link to a folder passes both tests: it is shown as
    // "name@" while its address keeps the "name/" form.
    if (fs::is_directory(full, error)) shown = link = name + "/";
    if (fs::is_symlink(full, error)) shown = name + "@";
    page += "<li><a href=\"" + percent_encode(link, "/_.-~") + "\">" + html_escape(shown) + "</a></li>\n";
  }
  page += "</ul>\n<hr>\n</body>\n</html>\n";
  Response response;
  response.headers.add("Content-Type", "text/html; charset=utf-8");
  response.headers.add("Content-Length", std::to_string(page.size()));
  response.body = std::move(page);
  return response;
}

// If-None-Match takes precedence over the date, so its presence turns this check off. A missing or
// unparsable date also means a full answer. Equal times count as unchanged.
bool not_modified(const Request& request, std::time_t modified) {
  const auto since_text = request.headers.get("If-Modified-Since");
  if (!since_text || request.headers.get("If-None-Match")) return false;
  const auto since = parse_http_date(*since_text);
  return since && modified <= *since;
}

// Reads to the end of the file; `expected` only sizes the first allocation, so a file that grew or
// shrank since it was measured is still read as it is. A failed read gives nullopt rather than the
// part already read. The descriptor stays the caller's to close.
std::optional<std::string> read_all(int descriptor, std::size_t expected) {
  std::string body;
  body.reserve(expected);
  char chunk[65536];
  for (;;) {
    const ssize_t count = ::read(descriptor, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return body;
    body.append(chunk, static_cast<std::size_t>(count));
  }
}

// Opens without blocking on a pipe and answers only for a regular file.
Response file_answer(const Request& request, const fs::path& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return error_page(404, "File not found");
  struct stat status {};
  // Asking the descriptor rather than the path ties the check and the read to the same file, even
  // if the name is replaced in between.
  const bool regular = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
  const bool unchanged = regular && not_modified(request, status.st_mtime);
  std::optional<std::string> body;
  // `body` stays unset for an irregular file, an unchanged one and a failed read. The 304 is
  // answered first, so the later test for a missing body means one of the other two. An empty file
  // gives a set but empty body and is served.
  if (regular && !unchanged) body = read_all(descriptor, static_cast<std::size_t>(status.st_size));
  ::close(descriptor);
  Response response;
  if (unchanged) {
    response.status = 304;
    return response;
  }
  if (!body) return error_page(404, "File not found");
  response.headers.add("Content-Type", content_type(path.string()));
  // The length comes from the bytes read, not from st_size, which may be out of date by now.
  response.headers.add("Content-Length", std::to_string(body->size()));
  response.headers.add("Last-Modified", http_date(status.st_mtime));
  response.body = std::move(*body);
  return response;
}

}  // namespace

// "photo.JPG" gives ".jpg" and so image/jpeg. A name without a suffix gives an empty string, which
// equals no key and falls through to the default.
std::string content_type(std::string_view file_name) {
  const std::string suffix = lower(extension(file_name));
  for (const auto& [known, type] : content_types) {
    if (suffix == known) return std::string(type);
  }
  return "application/octet-stream";
}

// Maps a URL path to a path under `root` by its text alone, without looking at the disk. With root
// "/srv", "/a/./b//../c/?x" gives the words a and c, hence "/srv/a/c/".
fs::path translate_path(const fs::path& root, std::string_view url_path) {
  // The query and fragment are cut before decoding, so an encoded "%3F" or "%23" remains part of
  // the file name.
  url_path = url_path.substr(0, url_path.find('?'));
  url_path = url_path.substr(0, url_path.find('#'));
  const std::size_t last = url_path.find_last_not_of(" \t\n\r\f\v");
  const bool trailing_slash = last != std::string_view::npos && url_path[last] == '/';
  // Decoding comes before splitting, so an encoded ".." or "/" is treated like a plain one. The
  // words are views into `decoded`, which must outlive them.
  const std::string decoded = percent_decode(url_path);
  std::vector<std::string_view> words;
  for (std::size_t start = 0; start <= decoded.size();) {
    const std::size_t slash = std::min(decoded.find('/', start), decoded.size());
    const std::string_view word = std::string_view(decoded).substr(start, slash - start);
    if (word == "..") {
      // With no word left to drop, ".." is ignored: "/../../etc" ends as "etc" under the root, not
      // above it.
      if (!words.empty()) words.pop_back();
    } else if (!word.empty() && word != ".") {
      words.push_back(word);
    }
    start = slash + 1;
  }
  std::string path = root.string();
  for (const auto word : words) {
    if (path.empty() || path.back() != '/') path += '/';
    path += word;
  }
  // Kept so that serve_file can tell "/a.txt/" from "/a.txt".
  if (trailing_slash) path += '/';
  return path;
}

bool has_control_character(std::string_view target) {
  const std::string path = percent_decode(target.substr(0, target.find_first_of("?#")));
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and so count them as
    // below 0x20.
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080-U+009F are the two-byte sequences C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(path[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

// Slashes are reduced first, so that the redirect, the lookup and the listing title work from the
// same target. A missing path is not a directory and falls through to file_answer, whose failed
// open gives the 404.
Response serve_file(const Request& request, const fs::path& root) {
  const std::string target = one_leading_slash(request.target);
  // A NUL byte would end the name early for the system: such a name is never a file here.
  if (has_control_character(target)) return error_page(404, "File not found");
  fs::path path = translate_path(root, target);
  std::error_code error;
  if (fs::is_directory(path, error)) {
    // The redirect precedes the index search, so index pages and listings are given only under an
    // address that ends in a slash.
    if (!split_url(target).path.ends_with('/')) return redirect_to_folder(target);
    if (is_file(path / "index.html")) path /= "index.html";
    else if (is_file(path / "index.htm")) path /= "index.htm";
    else return listing(path, target);
  }
  // Folders have been dealt with and an index name has replaced the final slash, so a slash still
  // here was asked for after something that is not a folder.
  if (path.native().ends_with('/')) return error_page(404, "File not found");
  return file_answer(request, path);
}

}  // namespace quorvel::platform::http
