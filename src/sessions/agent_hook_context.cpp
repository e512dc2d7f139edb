#include "sessions/agent_hook_context.h"

#include <filesystem>
#include <string_view>

#include "hub/agent_observability.h"
#include "platform/errors.h"
#include "service/project_files.h"

namespace quorvel::sessions::agent_hook_context {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t RECENT_KEPT = 4;
constexpr std::uintmax_t OFFLOAD_LIMIT = 300'000;

// "hook-", one or more of A-Z a-z 0-9 _ -, then "-additionalContext.txt".
bool offload_name(std::string_view name) {
  constexpr std::string_view head = "hook-", tail = "-additionalContext.txt";
  if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return false;
  for (char c : name.substr(head.size(), name.size() - head.size() - tail.size()))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

std::string member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

bool regular(const fs::path& path, std::uintmax_t* size = nullptr) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return false;
  if (size) *size = fs::file_size(path, error);
  return !error;
}

}  // namespace

std::string compact(const Json& snapshot, const std::optional<std::string>& steering) {
  const auto vault = platform::parse_json(snapshot.at("text").get<std::string>());
  if (!vault.is_object()) throw UserError("The vault's read-before text is not an object.");
  Json recent = Json::array();
  if (auto found = vault.find("recentUnapproved"); found != vault.end()) {
    for (const auto& record : *found) {
      if (recent.size() == RECENT_KEPT) break;
      if (!record.is_object()) throw UserError("A recent vault record is not an object.");
      auto kept = record;
      kept.erase("body");
      recent.push_back(std::move(kept));
    }
  }
  std::string text;
  if (steering && !steering->empty()) text = "OWNER STEERING FOR THIS TURN: " + *steering + "\n";
  text += "Project vault read receipt " + snapshot.at("readId").get<std::string>() + ", revision " +
          platform::json_text(snapshot.at("revision")) +
          ". Read the complete active decisions below before this operation. History summaries are not approval. "
          "Use vault_read with an entryId for full historical records. Record plans, decisions and results in the "
          "vault.\n";
  auto active = vault.find("active");
  return text + platform::json_text(Json{{"active", active == vault.end() ? Json::array() : *active},
                                         {"recentUnapproved", std::move(recent)}},
                                    platform::Style::compact_raw());
}

bool allowed_read(const fs::path& data, const Json& row, const Json& event, const std::string& candidate) {
  try {
    auto profile = member(row, "protectedProfile");
    const fs::path root = profile.empty() ? hub::transcript_root(data, row) : fs::path(profile) / ".claude" / "projects";
    const auto provider_id = member(row, "provider_id");
    const auto transcript_text = member(event, "transcript_path");
    // A NUL byte would silently cut the path that the file system is asked about.
    if (transcript_text.find('\0') != std::string::npos || candidate.find('\0') != std::string::npos) return false;
    const fs::path transcript(transcript_text);
    if (transcript.filename() != provider_id + ".jsonl" || !regular(transcript)) return false;
    if (transcript.parent_path().parent_path() != root) return false;
    service::safe_target(root, transcript);
    const fs::path path(candidate);
    if (path.parent_path() != transcript.parent_path() / provider_id / "tool-results") return false;
    if (!offload_name(path.filename().string())) return false;
    service::safe_target(root, path);
    std::uintmax_t size = 0;
    return regular(path, &size) && size <= OFFLOAD_LIMIT;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace quorvel::sessions::agent_hook_context
