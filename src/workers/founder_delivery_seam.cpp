// The delivery read models come with their own component. preview_path is complete here
// because the connected folder's view needs the exact entry choice.
#include <tuple>

#include "workers/founder_delivery.h"

namespace quorvel::workers {

namespace {

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The path's components as POSIX path parsing gives them: empty and "." parts dropped.
std::vector<std::string> components(const std::string& path) {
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

bool qualifies(const std::string& path) {
  auto name = lower(path);
  if (!(name.ends_with(".html") || name.ends_with(".htm"))) return false;
  if (path.starts_with("/") || path.find('\\') != std::string::npos) return false;
  for (const auto& part : components(path))
    if (part.starts_with(".")) return false;
  return true;
}

std::string percent(const std::string& text, bool keep_slash) {
  static const char* digits = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text) {
    if ((c < 0x80 && std::isalnum(c)) || c == '_' || c == '.' || c == '-' || c == '~' || (keep_slash && c == '/')) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += digits[c >> 4];
      encoded += digits[c & 0xF];
    }
  }
  return encoded;
}

}  // namespace

std::optional<std::string> preview_path(const std::vector<std::string>& files, const std::string& run_id) {
  std::optional<std::tuple<bool, bool, std::size_t, std::string>> best;
  for (const auto& path : files) {
    if (!qualifies(path)) continue;
    auto parts = components(path);
    std::tuple key{path != "index.html", lower(parts.back()) != "index.html", parts.size(), path};
    if (!best || key < *best) best = key;
  }
  if (!best) return std::nullopt;
  return "/" + percent(run_id, false) + "/" + percent(std::get<3>(*best), true);
}

// The activity record reads the session hub's tables, which come with the hub; until
// then no live activity is shown.
Json operation_activity(service::Runner&, const Json&) { return nullptr; }

}  // namespace quorvel::workers
