#include "providers/local_test_policy.h"

#include <regex>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/unicode.h"

namespace quorvel::providers::local_test_policy {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t LONGEST = 2000;
constexpr std::string_view FORBIDDEN = "\n\r`$%";

// The path with every link followed and "." and ".." removed; none when it cannot be
// resolved (a NUL byte, a loop of links, an unreadable folder on the way).
std::optional<fs::path> resolved(const fs::path& path) {
  if (path.empty() || path.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code error;
  auto absolute = fs::absolute(path, error);
  if (error) return std::nullopt;
  auto result = fs::weakly_canonical(absolute, error);
  if (error) return std::nullopt;
  return result;
}

bool within(const fs::path& path, const fs::path& root) {
  auto relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

// A lexical component of the target, other than "." and empty ones, that begins with a dot.
bool hidden_component(const std::string& target) {
  for (const auto& part : fs::path(target)) {
    const auto& name = part.native();
    if (!name.empty() && name != "." && name.front() == '.') return true;
  }
  return false;
}

// The runner with its optional target, error redirection and tail; group 1 the target.
const platform::unicode::Pattern& RUNNER() {
  static const platform::unicode::Pattern pattern(
      R"(^node --test(?: ([A-Za-z0-9_./-]+))?(?: 2>&1)?(?: \| tail -(?:n )?\d{1,3})?\z)");
  return pattern;
}

bool test_target(const std::string& target) {
  static const std::regex test_file(R"([A-Za-z0-9_./-]+\.(?:test|spec)\.[cm]?js)");
  if (std::regex_match(target, test_file)) return true;
  auto end = target.find_last_not_of('/');
  return end != std::string::npos && target.substr(0, end + 1) == "test";
}

}  // namespace

bool matches(const std::string& command, const fs::path& workspace) {
  if (!platform::files::valid_utf8(command) || platform::unicode::length(command) > LONGEST) return false;
  if (command.find_first_of(FORBIDDEN) != std::string::npos) return false;
  auto text = platform::unicode::trim(command);
  if (text.starts_with("cd ")) {
    static const std::regex change_folder(R"re(cd "([^"\n]+)" && (.+))re");
    std::smatch parts;
    if (!std::regex_match(text, parts, change_folder)) return false;
    auto folder = resolved(parts[1].str());
    auto root = resolved(workspace);
    if (!folder || !root || *folder != *root) return false;
    text = parts[2].str();
  }
  if (!RUNNER().search(text)) return false;
  auto targets = RUNNER().find_all(text, 1);
  if (targets.empty() || targets.front().empty()) return true;
  const auto& target = targets.front();
  if (target.front() == '-') return false;
  auto root = resolved(workspace);
  auto joined = root ? resolved(*root / target) : std::nullopt;
  if (!joined || !within(*joined, *root) || hidden_component(target)) return false;
  return test_target(target);
}

}  // namespace quorvel::providers::local_test_policy
