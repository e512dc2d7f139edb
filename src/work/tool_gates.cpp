/*
 * Keeps a list of blocked tool names inside a session's saved controls and answers whether a given
 * tool is on it. A save rebuilds the list under the manager's creation lock, passes the change to
 * a session that is still open, then stores it and records it in the vault. The lookups work only
 * on the controls they are handed, so a caller sees a change once it passes freshly read controls.
 */
#include "work/tool_gates.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "vault/project_vault.h"
#include "work/autonomy_policy.h"

namespace quorvel::work::tool_gates {

namespace {

constexpr std::size_t MAX_BLOCKS = 64;
constexpr const char* DETAIL = "Saved for this session. Reopening restores these blocks; Resume work keeps them.";

// Empty text and valid JSON that is not an object both become an empty object, so save can index
// the result by key.
Json parsed_controls(const std::string& text) {
  auto controls = text.empty() ? Json::object() : platform::parse_json(text);
  return controls.is_object() ? controls : Json::object();
}

}  // namespace

Json save(hub::AgentSessions& manager, const Json& row, const Json& body) {
  const Json tool = body.is_object() ? body.value("tool", Json()) : Json();
  const Json value = body.is_object() ? body.value("value", Json()) : Json();
  if (!autonomy_policy::tool_name(tool) || !value.is_boolean())
    throw UserError("Use an exact tool name and choose whether to block it.");
  const auto name = tool.get<std::string>();
  const bool block = value.get<bool>();

  // Held from the read to the write: the whole controls text is rewritten, so two overlapping
  // saves could otherwise drop each other's block.
  std::lock_guard guard(manager.creation_lock);
  auto session = manager.session(platform::text_member(row, "id"), platform::text_member(row, "project"));
  auto sid = platform::text_member(session, "id");
  auto project = platform::text_member(session, "project");
  auto status = platform::text_member(session, "status");
  auto controls = parsed_controls(platform::text_member(session, "controls"));
  std::set<std::string> gated;
  if (auto saved = controls.value("gatedTools", Json::array()); saved.is_array())
    for (const auto& entry : saved)
      if (entry.is_string()) gated.insert(entry.get<std::string>());
  if (block)
    gated.insert(name);
  else
    gated.erase(name);
  // Counted after the change, so blocking a name already among 64 passes, while a 65th distinct
  // name is refused before anything is sent or stored.
  if (gated.size() > MAX_BLOCKS) throw UserError("Use up to 64 individual tool blocks per session.");
  if (status == "starting" || status == "maintenance" || status == "closing")
    throw UserError("Wait for this session transition before changing tool blocks.");

  vault::before(project, "user", sid, "change-tool-block");
  if (status != "closed" && status != "interrupted") {
    auto answer =
        manager.call("control", {{"sessionId", sid}, {"control", "gate-tool"}, {"tool", name}, {"value", block}});
    if (answer.is_object())
      for (const auto& [key, flag] : answer.items()) controls[key] = flag;
  }
  // Set after the answer is merged, so a gatedTools key in the answer cannot replace the list just
  // built.
  controls["gatedTools"] = gated;
  manager.db([&](platform::sqlite::Connection& c) {
    c.run("UPDATE sessions SET controls=?,updated=? WHERE id=?",
          {platform::json_text(controls, platform::Style::compact()), manager.now(), sid});
  });
  vault::AppendOptions options;
  options.run_id = sid;
  options.scope = "agent";
  options.scope_key = platform::text_member(session, "agent");
  vault::append(project, "control", "user", "Individual tool block changed",
                Json{{"sessionId", sid}, {"tool", name}, {"blocked", block}}, options);
  return {{"saved", true}, {"gatedTools", gated}, {"detail", DETAIL}};
}

bool blocked(const Json& controls, const std::string& name) {
  const Json gated = controls.is_object() ? controls.value("gatedTools", Json::array()) : Json::array();
  if (!gated.is_array()) return false;
  // The prefix is added to the asked name, not stripped from it: asking for "read" finds a saved
  // "read" or "mcp__quorvel__read".
  for (const auto& candidate : {name, "mcp__quorvel__" + name})
    if (std::find(gated.begin(), gated.end(), candidate) != gated.end()) return true;
  return false;
}

void check(const Json& controls, const std::string& name) {
  if (blocked(controls, name)) throw UserError("This tool is blocked for this session.");
}

}  // namespace quorvel::work::tool_gates
