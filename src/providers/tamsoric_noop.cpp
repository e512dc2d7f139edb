#include "providers/tamsoric_noop.h"

#include <string_view>
#include <vector>

namespace quorvel::providers::tamsoric_noop {

namespace {

const std::string EDIT_TEXT =
    "This edit makes no changes. Inspect the existing file and continue without asking the owner to approve it.";
const std::string PATCH_TEXT =
    "This patch replaces text with identical text. No owner approval is needed; read the saved files and continue "
    "with the next real change or check.";

// The length of the line break at `at`, or 0: line feed, carriage return (with or
// without a line feed), vertical tab, form feed, the file, group and record
// separators, next line and the Unicode line and paragraph separators.
std::size_t line_break(std::string_view text, std::size_t at) {
  unsigned char c = text[at];
  if (c == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) return 1;
  auto rest = text.substr(at);
  if (rest.starts_with("\xC2\x85")) return 2;
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> found;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (auto length = line_break(text, at)) {
      found.push_back(text.substr(start, at - start));
      at += length;
      start = at;
    } else {
      ++at;
    }
  }
  if (start < text.size()) found.push_back(text.substr(start));
  return found;
}

struct Chunk {
  std::vector<std::string_view> old_lines, new_lines;
  bool empty() const { return old_lines.empty() && new_lines.empty(); }
};

// True when the update patch has at least one chunk and each puts back the lines it takes out.
bool identical_patch(std::string_view patch) {
  for (std::string_view marker : {"*** Add File:", "*** Delete File:", "*** Move to:"})
    if (patch.find(marker) != std::string_view::npos) return false;
  if (patch.find("*** Update File:") == std::string_view::npos || patch.find("*** End Patch") == std::string_view::npos)
    return false;
  std::vector<Chunk> chunks;
  Chunk open;
  for (auto line : lines(patch)) {
    if (line.starts_with("@@") || line.starts_with("***")) {
      if (!open.empty()) chunks.push_back(std::exchange(open, {}));
    } else if (line.starts_with("-")) {
      open.old_lines.push_back(line.substr(1));
    } else if (line.starts_with("+")) {
      open.new_lines.push_back(line.substr(1));
    }
  }
  if (!open.empty()) chunks.push_back(std::move(open));
  if (chunks.empty()) return false;
  for (const auto& chunk : chunks)
    if (chunk.old_lines != chunk.new_lines) return false;
  return true;
}

}  // namespace

std::optional<std::string> reason(const std::string& tool, const Json& data) {
  if (tool == "Edit") {
    const auto& old_text = platform::member(data, "old_string");
    if (old_text.is_string() && old_text == platform::member(data, "new_string")) return EDIT_TEXT;
  }
  if (tool != "apply_patch") return std::nullopt;
  const auto& command = platform::member(data, "command");
  if (!command.is_string() || !identical_patch(command.get_ref<const std::string&>())) return std::nullopt;
  return PATCH_TEXT;
}

}  // namespace quorvel::providers::tamsoric_noop
