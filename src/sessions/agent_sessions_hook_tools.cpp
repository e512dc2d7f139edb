// The decision on an agent's tool request (PreToolUse). Each rule only sets or keeps
// one denial reason; the call is denied with the reason that is left, or allowed when
// none is. Calls that need the owner wait for a decision in Ask me, and an approved
// decision lets exactly one identical call run.
#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "project/project_goals.h"
#include "project/project_jobs.h"
#include "providers/codex_provider.h"
#include "providers/local_test_policy.h"
#include "providers/tamsoric_native_images.h"
#include "providers/tamsoric_noop.h"
#include "service/project_files.h"
#include "sessions/agent_guard.h"
#include "sessions/agent_hook_context.h"
#include "service/runner.h"
#include "sessions/agent_road.h"
#include "sessions/agent_sessions_hook.h"
#include "sessions/agent_tools.h"
#include "vault/project_vault.h"
#include "work/autonomy_policy.h"
#include "work/operation_decisions.h"
#include "work/structured_requests.h"
#include "work/tamsoric_handoff.h"
#include "work/tool_gates.h"
#include "work/usage_budgets.h"

namespace quorvel::sessions {

namespace {

namespace fs = std::filesystem;
namespace images = providers::tamsoric_native_images;
using platform::text_member;

using agent_tools::PREFIX;
using platform::text::among;

constexpr std::array<std::string_view, 5> FILE_TOOLS = {"Read", "Write", "Edit", "Glob", "Grep"};
constexpr std::array<std::string_view, 3> INSPECTION_TOOLS = {"Read", "Glob", "Grep"};

constexpr const char* OUTSIDE = "This file is outside the isolated agent workspace.";
constexpr const char* HIDDEN = "Hidden configuration files are outside the agent workspace tools.";
constexpr const char* TOOL_BUDGET = "The per-turn tool budget was reached.";
constexpr const char* TOOL_ID_TAKEN =
    "This tool call ID already belongs to another operation. Retry the operation as a new tool call.";
constexpr const char* ASK_ME =
    "This tool needs a decision in Ask me. Stop and explain the request. After approval, retry exactly the same "
    "operation.";

bool service_tool(std::string_view tool) { return tool.starts_with(PREFIX); }

// The name without the service prefix; any other name unchanged.
std::string_view unprefixed(std::string_view tool) {
  return service_tool(tool) ? tool.substr(PREFIX.size()) : tool;
}

// The tool input as sent; an empty object when the event has none.
Json input_of(const Json& event) {
  auto input = event.find("tool_input");
  return input == event.end() || input->is_null() ? Json::object() : *input;
}

Json message_id(const Json& row) {
  auto message = field(row, "active_message");
  return message.empty() ? Json() : Json(message);
}

void keep(std::string& reason, const std::optional<std::string>& text) {
  if (reason.empty() && text) reason = *text;
}

// The holds that can refuse any tool, and the per-turn tool and time budgets.
void holds(AgentRoad& road, const HookCall& call, const Json& policy, std::string& reason) {
  auto& manager = road.manager;
  const auto& row = call.row;
  const auto& tool = call.tool;
  auto deny = call.controls.value("deny", Json::object());
  if (deny.is_object() && platform::truthy(deny.value("deny", Json(false)))) reason = text_member(deny, "reason");
  if (call.provider == "codex") {
    if (reason.empty()) keep(reason, providers::codex_provider::tool_reason(row, call.event));
    if (images::native(row, tool) && reason.empty()) keep(reason, images::reason(manager, row, call.event));
  }
  if (field(row, "status") == "maintenance") reason = "Wait for context maintenance to finish before using tools.";
  manager.db([&](sqlite::Connection& c) {
    if (reason.empty()) keep(reason, work::usage_budgets::reason(c, row, manager.wall()));
  });
  manager.db([&](sqlite::Connection& c) {
    if (reason.empty()) keep(reason, agent_guard::restriction(c, row, tool));
  });
  manager.db([&](sqlite::Connection& c) {
    if (reason.empty()) keep(reason, work::tamsoric_handoff::restriction(c, row, tool));
  });
  auto blocked = policy.value("blockedTools", Json::array());
  if (blocked.is_array() && std::find(blocked.begin(), blocked.end(), Json(tool)) != blocked.end())
    reason = "This named tool is blocked by the saved project or agent policy.";
  auto saved = field(row, "controls");
  if (work::tool_gates::blocked(saved.empty() ? Json::object() : platform::parse_json(saved), tool))
    reason = "This tool is blocked for this session.";
  // The count from the call's entry: with a limit of N, request N + 1 is the first refused.
  if (number(row, "tool_count", 0) >= std::min(number(row, "max_tools", 100), number(policy, "maxTools", 500))) {
    reason = TOOL_BUDGET;
    road.trip_budget(row, TOOL_BUDGET);
  }
  double started = number(row, "turn_started", 0);
  if (started != 0 &&
      manager.wall() - started > std::min(number(row, "max_seconds", 1800), number(policy, "maxSeconds", 7200)))
    reason = "The per-turn time budget was reached.";
}

// Goal workers, the goal owner's plan and review turns and proposal turns keep to their tools.
void restrictions(AgentRoad& road, const HookCall& call, const Json& data, std::string& reason) {
  const auto& row = call.row;
  const auto& tool = call.tool;
  if (auto goal = road.goals.for_session(row)) {
    if (service_tool(tool) && among(project::DELEGATION_TOOLS, unprefixed(tool)))
      reason = "Goal workers must stay within their bounded saved plan.";
    if (field(row, "id") == field(*goal, "owner_session") && !among(INSPECTION_TOOLS, tool) &&
        !(service_tool(tool) && among(project::GOAL_TURN_TOOLS, unprefixed(tool))))
      reason = "Tolvane goal turns plan and inspect evidence; they do not create separate work or external effects.";
  }
  if (road.structured.active(row)) {
    bool allowed = (tool == "Read" && agent_hook_context::allowed_read(road.manager.runner.data, row, call.event, text_member(data, "file_path"))) ||
                   images::native(row, tool) || (service_tool(tool) && among(work::READ_TOOLS, unprefixed(tool)));
    if (!allowed)
      reason =
          "This proposal turn only accepts context, vault and structured-result tools. Working files and external "
          "effects are disabled until this turn ends.";
  }
  if (!among(FILE_TOOLS, tool) && service_tool(tool) && !among(agent_tools::KNOWN_TOOLS, unprefixed(tool)))
    reason = "Unknown Quorvel capability.";
}

// The parts of `target` below `workspace`, compared as written ("." dropped, ".." kept).
std::vector<std::string> parts_below(const fs::path& target, const fs::path& workspace) {
  auto part = target.begin();
  for (const auto& root_part : workspace) {
    if (root_part.empty()) continue;  // a trailing separator
    if (part == target.end() || *part != root_part) throw UserError(OUTSIDE);
    ++part;
  }
  std::vector<std::string> parts;
  for (; part != target.end(); ++part)
    if (!part->empty() && *part != ".") parts.push_back(part->string());
  return parts;
}

// The agent tool opens the entry it is given itself: a pipe or device there would block
// it, and a file with another hard link may be a file outside the working copy.
void entry_rule(const fs::path& target, std::string& reason) {
  try {
    service::working_copy_entry(target);
  } catch (const UserError& refused) {
    reason = refused.what();
  }
}

// A file tool stays inside the working copy and away from hidden names; Read may also
// reach the owner's attachments and the session's offloaded hook context.
void path_rule(const fs::path& data_folder, const HookCall& call, const Json& data, std::string& reason) {
  const auto& tool = call.tool;
  const fs::path workspace = field(call.row, "workspace");
  std::string text;
  for (const char* key : {"file_path", "path"}) {
    auto value = data.find(key);
    if (value == data.end() || value->is_null() || (value->is_string() && value->get<std::string>().empty())) continue;
    if (!value->is_string()) throw UserError("A file tool's path must be text.");
    text = value->get<std::string>();
    break;
  }
  if (text.empty()) text = workspace.string();
  fs::path at_error = fs::path(text).is_relative() ? workspace / text : fs::path(text);
  try {
    // A NUL byte would cut the path the file system sees; a row without a working copy has no inside.
    if (text.find('\0') != std::string::npos || workspace.empty()) throw UserError(OUTSIDE);
    auto target = service::safe_target(workspace, at_error);
    at_error = target;
    auto parts = parts_below(target, workspace);
    bool input_read = tool == "Read" && !parts.empty() && parts.front() == ".quorvel-inputs";
    bool hidden = std::any_of(parts.begin(), parts.end(), [](const std::string& part) { return part.starts_with("."); });
    if (hidden && !input_read) reason = HIDDEN;
    else entry_rule(target, reason);
  } catch (const UserError&) {
    if (!(tool == "Read" && agent_hook_context::allowed_read(data_folder, call.row, call.event, at_error.string()))) reason = OUTSIDE;
  }
  if (tool != "Glob") return;
  auto pattern = text_member(data, "pattern");
  auto slashed = pattern;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  bool climbs = false;
  for (std::size_t start = 0; start <= slashed.size();) {
    auto end = slashed.find('/', start);
    if (end == std::string::npos) end = slashed.size();
    climbs = climbs || std::string_view(slashed).substr(start, end - start) == "..";
    start = end + 1;
  }
  if (climbs || fs::path(pattern).is_absolute()) reason = "A glob pattern cannot escape the working copy.";
}

// Both folders with every link resolved; false when either cannot be resolved.
bool same_folder(const fs::path& a, const fs::path& b) {
  if (a.empty() || b.empty() || a.native().find('\0') != std::string::npos) return false;
  std::error_code first, second;
  auto left = fs::weakly_canonical(a, first), right = fs::weakly_canonical(b, second);
  return !first && !second && left == right;
}

// A Bash run of the narrow local test command that the policy lets run unasked.
bool local_test(const HookCall& call, const Json& data, const Json& policy, bool needs_decision,
                const std::string& reason) {
  const fs::path workspace = field(call.row, "workspace");
  auto cwd = text_member(call.event, "cwd");
  bool here = same_folder(cwd.empty() ? workspace : fs::path(cwd), workspace);
  if (!needs_decision || !reason.empty() || call.tool != "Bash" || !here) return false;
  if (platform::truthy(data.value("dangerouslyDisableSandbox", Json(false)))) return false;
  if (policy.value("allowLocalTests", Json(false)) != true) return false;
  auto command = data.find("command");
  return command != data.end() && command->is_string() &&
         providers::local_test_policy::matches(command->get<std::string>(), workspace);
}

// Spends the open approvals of calls identical to this one, which ran without a decision.
void spend_identical(AgentSessions& manager, const HookCall& call, const std::string& canonical) {
  manager.db([&](sqlite::Connection& c) {
    c.run("UPDATE approvals SET status='used' WHERE session_id=? AND tool=? AND body=? AND status IN "
          "('pending','approved')",
          {call.sid, call.tool, canonical});
  });
}

// The owner's approval of this exact call: spent when approved, asked for when not open
// yet; `reason` becomes the Ask me sentence unless the call may run or a rule refused it.
void ask_owner(AgentSessions& manager, const HookCall& call, const std::string& canonical, std::string& reason) {
  manager.db([&](sqlite::Connection& c) {
    auto open = c.query_one(
        "SELECT * FROM approvals WHERE session_id=? AND tool=? AND body=? AND status IN ('pending','approved') "
        "ORDER BY created LIMIT 1",
        {call.sid, call.tool, canonical});
    if (open && open->text("status") == "approved" && reason.empty()) {
      c.run("UPDATE approvals SET status='used' WHERE id=?", {open->text("id")});
      return;
    }
    if (!open && reason.empty()) {
      // A close expires the session's approvals; one asked for after it would wait
      // in Ask me for a session that can no longer run it.
      if (closed(field(AgentSessions::session(c, call.sid), "status"))) {
        reason = hook_replies::SESSION_CLOSED;
        return;
      }
      // One approval per tool call id: an agent that sends no id, or one id for two
      // calls, gets a refusal instead of a broken insert and no answer at all.
      if (c.query_one("SELECT 1 FROM approvals WHERE session_id=? AND tool_id=?", {call.sid, call.tool_id})) {
        reason = TOOL_ID_TAKEN;
        return;
      }
      auto id = platform::uuid::v4();
      // Work that already waits for the owner gets no second approval: the call is
      // denied with that sentence, and record has written nothing.
      try {
        work::record(c, call.row, id);
      } catch (const UserError& waiting) {
        reason = waiting.what();
        return;
      }
      c.run("INSERT INTO approvals VALUES(?,?,?,?,?,?,?)",
            {id, call.sid, call.tool_id, call.tool, canonical, "pending", vault::now()});
    }
    if (reason.empty()) reason = ASK_ME;
  });
}

Json decision(const std::string& permission, const std::string& reason, const std::string& context) {
  Json specific = {{"hookEventName", "PreToolUse"}, {"permissionDecision", permission}};
  if (permission == "deny") specific["permissionDecisionReason"] = reason;
  specific["additionalContext"] = context;
  return {{"hookSpecificOutput", std::move(specific)}};
}

}  // namespace

Json decide_tool(AgentRoad& road, const HookCall& call) {
  auto& manager = road.manager;
  const auto& row = call.row;
  const auto& tool = call.tool;
  // The request was counted with its hook event.
  auto policy = manager.db([&](sqlite::Connection& c) { return work::autonomy_policy::effective(c, row); });
  std::string reason;
  holds(road, call, policy, reason);
  const auto input = input_of(call.event);
  const auto data = input.is_object() ? input : Json::object();
  restrictions(road, call, data, reason);
  if (among(FILE_TOOLS, tool)) path_rule(road.manager.runner.data, call, data, reason);
  if (reason.empty()) keep(reason, providers::tamsoric_noop::reason(tool, data));

  bool needs_decision = (!service_tool(tool) && !among(FILE_TOOLS, tool)) ||
                        ((tool == "Write" || tool == "Edit") && policy.value("mode", Json()) == "reviewed");
  bool skip = policy.value("skipToolApprovals", Json(false)) == true;
  auto version = policy.value("version", Json(0));
  auto canonical = [&] { return platform::json_text(input, platform::Style::sorted_tight()); };
  if (local_test(call, data, policy, needs_decision, reason)) {
    spend_identical(manager, call, canonical());
    manager.event(call.sid, "tool-auto-approved",
                  Json{{"tool", tool}, {"toolUseId", call.tool_id}, {"policyVersion", version},
                       {"scope", "local-node-tests"}, {"messageId", message_id(row)}});
    needs_decision = false;
  }
  if (needs_decision && skip && reason.empty()) {
    spend_identical(manager, call, canonical());
    manager.event(call.sid, "tool-auto-approved",
                  Json{{"tool", tool}, {"toolUseId", call.tool_id}, {"policyVersion", version},
                       {"messageId", message_id(row)}});
  }
  if (needs_decision && !skip) ask_owner(manager, call, canonical(), reason);

  if (!reason.empty()) {
    manager.event(call.sid, "tool-blocked",
                  Json{{"tool", tool}, {"toolUseId", call.tool_id}, {"reason", reason}, {"messageId", message_id(row)}});
    return decision("deny", reason, call.context);
  }
  if (images::native(row, tool)) images::started(manager, row, call.event);
  return decision("allow", "", call.context);
}

}  // namespace quorvel::sessions
