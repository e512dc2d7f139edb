// Codex's hook events and answers in the common hook forms, and the tool uses a Codex
// session may not make: Codex's own agent tools and patches that leave the working copy.
#include <algorithm>

#include "platform/errors.h"
#include "platform/files.h"
#include "providers/codex_provider.h"
#include "service/project_files.h"

namespace quorvel::providers::codex_provider {

namespace fs = std::filesystem;

namespace {

// Codex's own tools that start or steer other agents, or type into a running command:
// none of them passes the service's delegation, vault or PreToolUse boundary.
constexpr const char* NATIVE_AGENT_TOOLS[] = {"spawn_agent", "send_input", "resume_agent",
                                              "close_agent", "wait_agent", "write_stdin"};
constexpr const char* PATCH_HEADERS[] = {"*** Add File: ", "*** Update File: ", "*** Delete File: ", "*** Move to: "};
constexpr const char* OUTSIDE = "A patch target is outside the isolated agent workspace.";

const Json& object_member(const Json& object, const char* key, const Json& fallback) {
  auto found = object.find(key);
  return found == object.end() ? fallback : *found;
}

// The first non-empty text among `candidates`; none when there is none.
std::optional<std::string> first_text(std::initializer_list<const Json*> candidates) {
  for (const Json* candidate : candidates)
    if (candidate->is_string() && !candidate->get_ref<const std::string&>().empty()) return candidate->get<std::string>();
  return std::nullopt;
}

// The target of every header line of a patch, in order; both sides of a move count.
std::vector<std::string> patch_targets(const std::string& patch) {
  std::vector<std::string> targets;
  for (std::size_t start = 0; start <= patch.size();) {
    auto end = std::min(patch.find('\n', start), patch.size());
    std::string_view line(patch.data() + start, end - start);
    for (std::string_view header : PATCH_HEADERS)
      if (line.size() > header.size() && line.starts_with(header)) targets.emplace_back(line.substr(header.size()));
    start = end + 1;
  }
  return targets;
}

// The parts of `path` that a path library keeps: no empty and no "." parts.
std::vector<fs::path> parts_of(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path)
    if (!part.empty() && part != ".") parts.push_back(part);
  return parts;
}

// The refusal of one patch target in `workspace`, or none.
std::optional<std::string> target_reason(const fs::path& workspace, const std::string& text) {
  // A NUL would cut the name the system looks at short of the name Codex writes.
  if (text.find('\0') != std::string::npos) return OUTSIDE;
  fs::path target;
  try {
    target = service::safe_target(workspace, text);
  } catch (const UserError&) {
    return OUTSIDE;
  } catch (const FolderUnavailable&) {
    return OUTSIDE;
  } catch (const fs::filesystem_error&) {
    return OUTSIDE;
  }
  auto root = parts_of(workspace);
  auto parts = parts_of(target);
  if (parts.size() < root.size() || !std::equal(root.begin(), root.end(), parts.begin())) return OUTSIDE;
  bool hidden = platform::files::is_link(target) ||
                std::any_of(parts.begin() + static_cast<std::ptrdiff_t>(root.size()), parts.end(),
                            [](const fs::path& part) { return part.string().starts_with("."); });
  if (hidden) return "Hidden configuration files are outside the agent workspace tools.";
  return std::nullopt;
}

}  // namespace

Json normalize(const Json& event) {
  Json copy = event;
  if (copy.is_object() && copy.value("hook_event_name", Json()) == "Interrupt") {
    copy["hook_event_name"] = "StopFailure";
    copy["error"] = "The user interrupted the Codex turn.";
    copy["provider_event"] = "Interrupt";
  }
  return copy;
}

std::optional<std::string> tool_reason(const Json& row, const Json& event) {
  if (!event.is_object()) return std::nullopt;
  const Json tool = event.value("tool_name", Json());
  // Codex's hooks may name its own agent tools with a family in front ("collaborationspawn_agent").
  const std::string name = tool.is_string() ? tool.get<std::string>() : "";
  if (std::any_of(std::begin(NATIVE_AGENT_TOOLS), std::end(NATIVE_AGENT_TOOLS),
                  [&](std::string_view native) { return name.ends_with(native); }))
    return "Use Quorvel delegation and execution tools so agent work retains its vault and approval boundaries.";
  if (tool != "apply_patch") return std::nullopt;
  const Json data = event.value("tool_input", Json::object());
  const Json patch = data.is_object() ? data.value("command", Json()) : Json();
  if (!patch.is_string()) return "Codex did not provide a readable patch for review.";
  auto targets = patch_targets(patch.get<std::string>());
  if (targets.empty()) return "The patch did not identify its target files.";
  fs::path workspace = row.is_object() ? platform::text_member(row, "workspace") : "";
  for (const auto& target : targets)
    if (auto reason = target_reason(workspace, target)) return reason;
  return std::nullopt;
}

Json response(const Json& event, const Json& reply) {
  if (!event.is_object()) throw UserError("A hook event must be an object.");
  const Json name = event.value("hook_event_name", Json());
  if (name == "Interrupt") return Json::object();
  // Codex's schema takes no event-specific output for compaction: only a stop passes.
  if (name == "PreCompact" || name == "PostCompact") {
    Json kept = Json::object();
    for (const char* key : {"continue", "stopReason"})
      if (reply.is_object() && reply.contains(key)) kept[key] = reply[key];
    return kept;
  }
  if (name != "PreToolUse") return reply;
  if (!reply.is_object()) throw UserError("A hook reply must be an object.");
  const Json empty = Json::object();
  const Json& detail = object_member(reply, "hookSpecificOutput", empty);
  if (!detail.is_object()) throw UserError("A hook reply's hookSpecificOutput must be an object.");
  const Json none;
  const Json& go_on = object_member(reply, "continue", none);
  bool denied = (go_on.is_boolean() && !go_on.get<bool>()) || object_member(detail, "permissionDecision", none) == "deny";
  // Codex rejects "allow": an allowed call is answered with its context alone, or with nothing.
  Json decision = {{"hookEventName", name}};
  if (denied) {
    decision["permissionDecision"] = "deny";
    decision["permissionDecisionReason"] =
        first_text({&object_member(reply, "stopReason", none), &object_member(detail, "permissionDecisionReason", none)})
            .value_or("Quorvel blocked this operation.");
  }
  const Json& context = object_member(detail, "additionalContext", none);
  if (platform::truthy(context)) decision["additionalContext"] = context;
  if (!denied && !decision.contains("additionalContext")) return Json::object();
  return Json{{"hookSpecificOutput", std::move(decision)}};
}

}  // namespace quorvel::providers::codex_provider
