/*
 * Joins saved agent sessions to the team view and works out which keys a vault note may carry. For
 * the view, the team state is built first; then each agent is matched to its newest live session,
 * or failing that its newest ended one, and that session's messages and hook answers are merged
 * into the agent's chat. The session rows are read in a separate snapshot, while the variant
 * without a configuration holds the runner's mutation lock throughout.
 */
#include "sessions/owner_views.h"

#include <algorithm>

#include "platform/sqlite.h"
#include "service/connected_project.h"
#include "service/runner.h"
#include "sessions/agent_road.h"
#include "team/organization.h"

namespace quorvel::sessions::owner_views {

namespace {

namespace sqlite = platform::sqlite;

// Applies to the joined list: messages the team view already had count along with those of the
// session.
constexpr std::size_t CHAT_HISTORY = 40;

// The session's queued messages and the agent's final answers, as chat entries.
Json session_history(sqlite::Connection& c, const std::string& session) {
  Json entries = Json::array();
  for (const auto& m : c.query("SELECT body,source,status,created FROM messages WHERE session_id=? ORDER BY created",
                               {session})) {
    const auto source = m.text("source");
    // Shows who sent a message and how far it got: source "planner", body "Build it" and status
    // "queued" give "planner: Build it", then "[queued]" on a new line. The owner's own messages
    // get no prefix.
    entries.push_back({{"role", "user"},
                       {"time", m.text("created")},
                       {"content", (source == "user" ? "" : source + ": ") + m.text("body") + "\n[" +
                                       m.text("status") + "]"}});
  }
  // The LIKE pattern is a coarse filter that spares parsing most hook bodies. The text may also
  // occur inside another value, so the parsed member decides, and empty or null answers are
  // dropped.
  for (const auto& e : c.query("SELECT body,time FROM events WHERE session_id=? AND kind='hook' AND body LIKE "
                               "'%last_assistant_message%'",
                               {session})) {
    const auto hook = platform::parse_json(e.text("body"));
    const auto answer = hook.is_object() ? hook.value("last_assistant_message", Json()) : Json();
    if (platform::truthy(answer))
      entries.push_back({{"role", "assistant"}, {"time", e.text("time")}, {"content", answer}});
  }
  // Times are compared as text, so both tables must write them in one format that sorts by time.
  // The stable sort keeps a message ahead of an answer with the same time.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Json& a, const Json& b) { return a["time"].get<std::string>() < b["time"].get<std::string>(); });
  return entries;
}

bool ended(const std::string& status) { return status == "closed" || status == "interrupted"; }

void merge_sessions(sqlite::Connection& c, Json& view, const Json& path) {
  // Newest first: the searches below take the first match and rely on this order.
  auto rows = c.query("SELECT id,agent,status FROM sessions WHERE project=? ORDER BY created DESC",
                      {path.get<std::string>()});
  view["executionMode"] = "individual-sessions-with-reviewed-proposals";
  for (auto& agent : view["agents"]) {
    const auto id = agent["id"].get<std::string>();
    auto mine = [&](const sqlite::Row& row) { return row.text("agent") == id; };
    auto live = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return mine(row) && !ended(row.text("status")); });
    if (live != rows.end()) {
      agent["status"] = live->text("status");
      agent["sessionId"] = live->text("id");
    }
    // An ended session still supplies chat history and `runId`, but the agent's `status` and
    // `sessionId` are set from a live one alone.
    auto history = live != rows.end() ? live : std::find_if(rows.begin(), rows.end(), mine);
    if (history == rows.end()) continue;
    auto& chat = agent["chat"];
    auto messages = chat["messages"];
    for (auto& entry : session_history(c, history->text("id"))) messages.push_back(std::move(entry));
    // Drops from the front, so the newest remain: of 55 entries the first 15 go.
    if (messages.size() > CHAT_HISTORY) messages.erase(messages.begin(), messages.end() - static_cast<std::ptrdiff_t>(CHAT_HISTORY));
    chat["messages"] = messages;
    const auto live_status = live != rows.end() ? live->text("status") : "";
    chat["status"] = live_status == "working" || live_status == "starting" ? "thinking" : "idle";
    chat["runId"] = history->text("id");
    chat["error"] = nullptr;
  }
}

// Reads on a snapshot of its own, without the manager's lock.
void merge_sessions(AgentSessions& manager, Json& view, const Json& path) {
  manager.read([&](sqlite::Connection& c) { merge_sessions(c, view, path); });
}

}  // namespace

Json team_state(service::Runner& runner) {
  // Held while the configuration is read and the view is built. The other overload takes no lock
  // itself.
  std::lock_guard guard(runner.mutation_lock);
  return team_state(runner, service::saved_configuration(runner));
}

Json team_state(service::Runner& runner, const std::optional<Json>& config) {
  auto view = team::state(runner, config);
  // Without a connected project there is no path to select sessions by, so the team view goes out
  // unmerged.
  if (runner.agent_sessions && view["project"].is_object()) merge_sessions(*runner.agent_sessions, view, view["project"]["path"]);
  return view;
}

std::set<std::string> note_owners(service::Runner& runner, AgentRoad* road, const std::string& project,
                                  const std::string& scope) {
  std::set<std::string> allowed;
  if (scope == "session") {
    if (!road) return allowed;
    Json sessions = road->state(project);
    for (const Json& session : sessions.value("sessions", Json::array()))
      if (session.contains("id") && session["id"].is_string()) allowed.insert(session["id"].get<std::string>());
    return allowed;
  }
  // A scope other than "session" or "agent" is handled as "department". Agents sharing a
  // department add one key, because the result is a set.
  const char* member = scope == "agent" ? "id" : "departmentId";
  Json team = team::registry(runner, service::saved_configuration(runner).value_or(Json::object()));
  for (const Json& agent : team.value("agents", Json::array())) {
    if (agent.contains("retired") && agent["retired"] == true) continue;
    if (agent.contains(member) && agent[member].is_string()) allowed.insert(agent[member].get<std::string>());
  }
  return allowed;
}

}  // namespace quorvel::sessions::owner_views
