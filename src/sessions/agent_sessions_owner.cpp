// The owner's session actions and the session state view of one project.
#include <climits>
#include <map>
#include <set>
#include <utility>

#include "hub/agent_observability.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "project/project_closing.h"
#include "project/project_jobs.h"
#include "providers/provider_catalog.h"
#include "providers/provider_settings.h"
#include "service/capabilities.h"
#include "sessions/agent_editor.h"
#include "sessions/agent_git.h"
#include "sessions/agent_maintenance.h"
#include "sessions/agent_monitor.h"
#include "sessions/agent_questions.h"
#include "sessions/agent_road.h"
#include "vault/project_vault.h"
#include "work/autonomy_policy.h"
#include "work/operation_decisions.h"
#include "work/tool_gates.h"
#include "workers/git_review.h"

namespace quorvel::sessions {

namespace {

// Unlike NOT_RUNNING this also holds maintenance: a session in that state takes no terminal input
// or resize, yet its approvals can still be answered.
const std::set<std::string> SAVED_HISTORY = {"closed", "interrupted", "maintenance", "closing"};
const std::set<std::string> GIT_ACTIONS = {"git-init", "git-commit", "git-branch", "git-import-history", "git-checkout"};
const std::set<std::string> NOT_RUNNING = {"closed", "interrupted", "closing"};
namespace capabilities = service::capabilities;
constexpr std::pair<const char*, bool> FLAGS[] = {{"operationInsights", capabilities::operation_insights},
                                                  {"sandboxCommands", capabilities::sandbox_commands},
                                                  {"goalManagement", capabilities::goal_management},
                                                  {"autonomyPolicies", capabilities::autonomy_policies},
                                                  {"closingTime", capabilities::closing_time},
                                                  {"usageBudgets", capabilities::usage_budgets},
                                                  {"loopGuard", capabilities::loop_guard},
                                                  {"sharedHires", capabilities::shared_hires},
                                                  {"githubIntake", capabilities::github_intake},
                                                  {"processObservation", capabilities::process_observation},
                                                  {"commandHistory", capabilities::command_history},
                                                  {"documentLibrary", capabilities::document_library},
                                                  {"providerSettings", capabilities::provider_settings},
                                                  {"serviceIntegrations", capabilities::service_integrations},
                                                  {"individualToolBlocks", capabilities::individual_tool_blocks},
                                                  {"terminalRedraw", capabilities::terminal_redraw}};

long long whole(const Json& body, const std::string& key) { return whole_number(platform::required(body, key), key); }

// Valid JSON of another kind, such as a list or null, also gives an empty object, so callers can
// look up keys without checking the type.
Json parse_or_empty(const std::string& text) {
  if (text.empty()) return Json::object();
  auto value = platform::parse_json(text);
  return value.is_object() ? value : Json::object();
}

std::string label(const std::string& provider) {
  for (const auto& item : providers::CATALOG())
    if (item["id"] == provider) return item.value("label", "Unknown provider");
  return "Unknown provider";
}

// The view's entry of one stored session: every column but the token, the controls
// parsed, and the provider's name and transport beside the agent's effective policy, its
// progress snapshot and the status shown (a pending approval first). The stored columns
// never bear the names added here.
Json session_entry(Json entry, const Json& autonomy, Json monitor, bool waiting) {
  entry.erase("token");
  entry["controls"] = parse_or_empty(field(entry, "controls"));
  auto profile = parse_or_empty(field(entry, "provider_profile"));
  // The default agrees with provider_name on the launch side: a row without a saved provider is
  // treated as claude in both places.
  auto provider = profile.contains("provider") && profile["provider"].is_string() ? profile["provider"].get<std::string>()
                                                                                  : "claude";
  // The stored status stays in the entry as it is; just the display text changes while an approval
  // is pending.
  Json status = waiting ? Json("Waiting for your approval") : entry.value("status", Json());
  platform::append_member(entry, "monitor", std::move(monitor));
  platform::append_member(entry, "providerName", provider == "codex" ? "Codex" : label(provider));
  platform::append_member(entry, "transport", profile.value("transport", Json("cli")));
  platform::append_member(entry, "autonomy", autonomy);
  platform::append_member(entry, "displayStatus", std::move(status));
  return entry;
}

}  // namespace

// Dispatches on the action name in three stages. The project must be the configured one; then
// answer-question and start run without an existing session; the remaining actions work on a
// session row looked up by id and project. Each matching branch returns or throws, so reaching the
// end means an unknown name.
Json AgentRoad::action(const Json& body) {
  auto config = project::configuration(manager.runner);
  // A request made for a formerly selected project is refused here, before it can touch the one
  // selected now.
  if (!config || !body.contains("projectPath") || body["projectPath"] != (*config)["path"])
    throw UserError("The selected project changed.");
  auto project = (*config)["path"].get<std::string>();
  auto name = field(body, "action");
  if (name == "answer-question") return agent_questions::answer(manager, project, body);
  if (name == "start") {
    // Absent and null both mean not given. An empty resumeSessionId is passed on, and create
    // treats it as a new session.
    auto optional = [&](const char* key) -> std::optional<std::string> {
      if (!body.contains(key) || body[key].is_null()) return std::nullopt;
      return body[key].get<std::string>();
    };
    return create(project, platform::required(body, "agentId").get<std::string>(), optional("resumeSessionId"),
                  optional("chatModel"));
  }
  if (!body.contains("sessionId") || !body["sessionId"].is_string())
    throw UserError("This agent session belongs to a different project or is unavailable.");
  auto sid = body["sessionId"].get<std::string>();
  auto row = manager.session(sid, project);
  auto status = field(row, "status");

  if (name == "message")
    return manager.enqueue(sid, platform::required(body, "text"), platform::required(body, "commandId").get<std::string>());
  // The callback uses the row that in_maintenance hands it, not the one read above, whose status
  // may be out of date by then.
  if (GIT_ACTIONS.count(name))
    return in_maintenance(manager, sid, "Wait for the agent before changing its Git history.", [&](const Json& fresh) {
      return name == "git-checkout" ? workers::git_review::checkout(fresh, body) : agent_git::action(fresh, body);
    });
  if (name == "open-editor") return agent_editor::launch(manager.runner, row);
  if (name == "edit-file")
    return agent_editor::save(manager, row, body, [&](const std::string& path) { return files(project, sid, path); });
  if (name == "attach") return attach(row, body);
  if (name == "evaluate") return observability.evaluate(project, body);
  if (name == "propose") return submit_proposal(row, body);
  if (name == "budgets") {
    auto tools = whole(body, "maxTools");
    auto seconds = whole(body, "maxSeconds");
    // Both ends are included: 500 tools with 30 seconds is saved, while 501 tools or 29 seconds is
    // refused before the update.
    if (tools < 1 || tools > 500 || seconds < 30 || seconds > 7200)
      throw UserError("Choose 1\u2013500 tools and 30\u20137200 seconds per turn.");
    manager.db([&](sqlite::Connection& c) { c.run("UPDATE sessions SET max_tools=?,max_seconds=? WHERE id=?", {tools, seconds, sid}); });
    journal(row, "Agent budgets changed", Json{{"maxTools", tools}, {"maxSeconds", seconds}});
    return {{"saved", true}};
  }
  if (name == "control") {
    auto control_name = platform::required(body, "control").get<std::string>();
    // gate-tool needs the whole request, so it leaves before the general path, which passes on
    // just the name, value and text.
    if (control_name == "gate-tool") return work::tool_gates::save(manager, row, body);
    return control(sid, control_name, body.contains("value") ? body["value"] : Json(true), body.value("text", ""));
  }
  if (name == "terminal") {
    if (manager.db([&](sqlite::Connection& c) { return project::project_closing::active(c, field(row, "project")).has_value(); }))
      throw UserError("Cancel closing time before entering new terminal work. Stop/cancel controls remain available.");
    if (SAVED_HISTORY.count(status)) throw UserError("This session is saved history. Reopen it before sending terminal input.");
    // The limit counts code points, not bytes: 12,000 times the single letter é passes, although
    // it takes 24,000 bytes in UTF-8.
    if (!body.contains("data") || !body["data"].is_string() ||
        platform::text::code_points(body["data"].get<std::string>()) > 12'000)
      throw UserError("Invalid terminal input.");
    // Must stay ahead of the write: if it throws, the input does not reach the terminal.
    vault::before(field(row, "project"), "user", sid, "terminal-input");
    return manager.call("write", {{"sessionId", sid}, {"data", body["data"]}});
  }
  if (name == "resize" || name == "redraw") {
    // Not an error, unlike terminal input: a window showing saved history may still change size,
    // and the flag says that nothing was sent on.
    if (SAVED_HISTORY.count(status)) return {{"savedHistory", true}};
    if (name == "redraw") return manager.call("redraw", {{"sessionId", sid}});
    // Sizes out of range are clamped rather than refused: 10 columns become 30 and 400 become 250;
    // likewise 5 rows become 10.
    auto cols = std::max(30LL, std::min(250LL, whole(body, "cols")));
    auto rows = std::max(10LL, std::min(100LL, whole(body, "rows")));
    return manager.call("resize", {{"sessionId", sid}, {"cols", cols}, {"rows", rows}});
  }
  if (name == "cancel-message") {
    auto mid = platform::required(body, "messageId");
    bool cancelled = manager.db([&](sqlite::Connection& c) {
      // The status condition makes the check and the change one statement. If the message left the
      // queue a moment earlier, no row matches, the count is 0 and the refusal below follows. A
      // numeric id 7 is bound as the text 7.
      return c.run("UPDATE messages SET status='cancelled' WHERE id=? AND session_id=? AND status='queued'",
                   {mid.is_string() ? mid.get<std::string>() : platform::json_text(mid), sid}) > 0;
    });
    if (!cancelled) throw UserError("This message is no longer queued. Refresh its delivery state.");
    journal(row, "Cancelled queued message", Json{{"messageId", mid}});
    return {{"cancelled", true}};
  }
  if (name == "reorder-messages") {
    auto strings = [&](const char* key) {
      if (!body.contains(key) || !body[key].is_array()) throw UserError("Provide the complete queued message order.");
      std::vector<std::string> ids;
      for (const auto& id : body[key]) {
        if (!id.is_string()) throw UserError("Provide the complete queued message order.");
        ids.push_back(id.get<std::string>());
      }
      return ids;
    };
    // messageIds is the new order; expectedIds is the queue as the sender last saw it, which lets
    // the callback detect a change in between.
    auto wanted = strings("messageIds");
    auto expected = strings("expectedIds");
    // The comparison and the writes share one callback, and the comparison comes first, so a
    // refusal leaves the positions as they were.
    manager.db([&](sqlite::Connection& c) {
      std::vector<std::string> queue;
      // A message without a message_order row falls back to its rowid. The message list in state
      // sorts by the same rule, so queued ids taken from that view compare equal here while the
      // queue is unchanged.
      for (const auto& queued : c.query("SELECT m.id FROM messages m LEFT JOIN message_order o ON o.id=m.id WHERE "
                                        "m.session_id=? AND m.status='queued' ORDER BY COALESCE(o.position,m.rowid)",
                                        {sid}))
        queue.push_back(queued.text("id"));
      std::set<std::string> unique(wanted.begin(), wanted.end());
      // For a queue A, B, C the order C, A, B passes. C, A, A fails because the set has 2 entries
      // for 3 ids, and C, A fails because B is missing. An expected list in a different order
      // fails too.
      if (expected != queue || unique.size() != wanted.size() || unique != std::set<std::string>(queue.begin(), queue.end()))
        throw UserError("The queue changed. Refresh before reordering.");
      // Numbering starts past the highest position in the table, whatever session it belongs to.
      // With 7 as the highest, C, A, B get 8, 9 and 10; an empty table starts at 1.
      auto start = c.query_one("SELECT COALESCE(MAX(position),0)+1 AS start FROM message_order")->integer("start");
      // The upsert moves a message that already has a position instead of failing on a second
      // insert.
      for (std::size_t i = 0; i < wanted.size(); ++i)
        c.run("INSERT INTO message_order VALUES(?,?) ON CONFLICT(id) DO UPDATE SET position=excluded.position",
              {wanted[i], start + static_cast<long long>(i)});
    });
    journal(row, "Reordered message queue", Json{{"messageIds", body["messageIds"]}});
    return {{"saved", true}, {"messageIds", body["messageIds"]}};
  }
  if (name == "approval") {
    if (NOT_RUNNING.count(status))
      throw UserError("This session is no longer running. Reopen it and request the operation again.");
    return work::operation_decisions::answer(manager, row, body);
  }
  throw UserError("Unknown session action.");
}

// Builds the view of one project. A given sid adds that session's events, messages, approvals and
// replies, and after is the last event seq the reader already has.
Json AgentRoad::state(const std::string& project, const std::optional<std::string>& sid, long long after) {
  // Read on a snapshot of its own: the view never waits for the manager's lock, nor
  // holds it while it builds. The session entries are built after the read's end.
  std::vector<Json> stored;
  std::map<std::string, Json> autonomy;
  // Runs parallel to stored: monitors[i] belongs to stored[i], and the loop after the read depends
  // on that.
  std::vector<Json> monitors;
  Json view = manager.read([&](sqlite::Connection& c) {
    Json result;
    for (const auto& row : c.query("SELECT * FROM sessions WHERE project=? ORDER BY created DESC", {project}))
      stored.push_back(row.json());
    auto queues = agent_monitor::queues(c, project);
    // The project's policy as it applies to each agent, read once per agent.
    for (const auto& row : stored) {
      auto agent = field(row, "agent");
      if (!autonomy.count(agent))
        autonomy.emplace(agent, work::autonomy_policy::effective(c, Json{{"project", project}, {"agent", agent}}));
      auto queue = queues.find(field(row, "id"));
      monitors.push_back(agent_monitor::snapshot(c, row, manager.wall(),
                                                 queue == queues.end() ? Json::object() : std::move(queue->second)));
    }
    result["sessions"] = Json::array();
    // Filled in after the read, from the settings or from the selected session's own provider.
    result["provider"] = nullptr;
    result["maxOpenSessions"] = work::autonomy_policy::read(c, project)["maxOpenSessions"];
    for (const auto& [flag, value] : FLAGS) result[flag] = value;
    result["questions"] = agent_questions::state(c, project);
    Json pending = Json::array();
    auto decided = [&](const std::string& id) {
      return c.query_one("SELECT 1 FROM operation_decisions WHERE id=?", {id}).has_value();
    };
    // Covers the sessions of the whole project, selected or not, because the session list marks
    // each one that waits for an approval.
    for (const auto& approval : c.query("SELECT a.id,a.session_id,a.tool,a.body,a.created FROM approvals a JOIN sessions s "
                                        "ON s.id=a.session_id WHERE a.status='pending' AND s.project=?",
                                        {project})) {
      auto item = approval.json();
      item["continuesWork"] = decided(field(item, "id"));
      pending.push_back(std::move(item));
    }
    result["pendingTools"] = std::move(pending);
    result["observability"] = hub::Observability::state(c, project, sid, manager.wall());
    if (sid) {
      // The returned row is not used; the call stands here so that a sid that does not belong to
      // the project stops the read before its events are fetched.
      AgentSessions::session(c, *sid, project);
      Json events = Json::array();
      // Read in pages of at most 500, oldest first. With after at 120 a page starts at the first
      // seq above 120, and passing the last seq received gives the next page.
      for (const auto& item : c.query("SELECT seq,session_id,kind,body,time FROM events WHERE session_id=? AND seq>? "
                                      "ORDER BY seq LIMIT 500",
                                      {*sid, after}))
        events.push_back(item.json());
      result["events"] = std::move(events);
      Json messages = Json::array();
      // A queued message that the dispatch loop holds carries the reason as `hold`.
      for (const auto& item : c.query("SELECT m.*,h.reason AS hold FROM messages m LEFT JOIN message_order o ON "
                                      "o.id=m.id LEFT JOIN message_holds h ON h.id=m.id WHERE m.session_id=? ORDER BY "
                                      "COALESCE(o.position,m.rowid)",
                                      {*sid})) {
        auto message = item.json();
        // The join gives a null hold for a message that is not held; erasing it leaves the key
        // present just for held ones.
        if (message["hold"].is_null()) message.erase("hold");
        messages.push_back(std::move(message));
      }
      result["messages"] = std::move(messages);
      Json approvals = Json::array();
      for (const auto& item : c.query("SELECT * FROM approvals WHERE session_id=? ORDER BY created DESC", {*sid})) {
        auto approval = item.json();
        approval["continuesWork"] = decided(field(approval, "id"));
        approvals.push_back(std::move(approval));
      }
      result["approvals"] = std::move(approvals);
      Json replies = Json::array();
      std::optional<Json> progress;
      // Read newest first, so the first matching event is the latest progress and the limit on
      // replies keeps the newest 100.
      for (const auto& item : c.query("SELECT seq,body,time FROM events WHERE session_id=? AND kind='hook' ORDER BY seq DESC",
                                      {*sid})) {
        Json hook;
        try {
          hook = platform::parse_json(item.text("body"));
        } catch (const std::exception&) {
          // An unreadable hook body is passed over, so one bad row does not cost the reader the
          // whole view.
          continue;
        }
        if (!hook.is_object()) continue;
        auto event_name = field(hook, "hook_event_name");
        // Inserting at the front turns the descending read around: replies with seq 9, 7 and 4 end
        // up as 4, 7, 9.
        if (event_name == "Stop" && hook.contains("last_assistant_message") && !hook["last_assistant_message"].is_null() &&
            replies.size() < 100)
          replies.insert(replies.begin(), Json{{"id", item.integer("seq")}, {"created", item.text("time")},
                                              {"body", hook["last_assistant_message"]}});
        // Set once, by the newest event of these kinds; the loop still goes on through older rows
        // to collect replies.
        if (!progress && (event_name == "PreToolUse" || event_name == "PostToolUse" || event_name == "Stop" ||
                          event_name == "StopFailure"))
          progress = Json{{"event", event_name}, {"tool", hook.value("tool_name", Json())}, {"updated", item.text("time")}};
      }
      result["replies"] = std::move(replies);
      if (progress) result["progress"] = *progress;
    }
    return result;
  });
  // The configured provider is the default; a selected session replaces it below with the name
  // from its own profile.
  view["provider"] = label(providers::read(manager.runner).value("provider", "claude"));
  std::set<std::string> waiting;
  for (const auto& approval : view["pendingTools"]) waiting.insert(field(approval, "session_id"));
  auto& entries = view["sessions"];
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // Copied before the move: stored[i] is moved in the same call that uses id and policy, and C++
    // does not fix the order in which arguments are evaluated.
    const auto id = field(stored[i], "id");
    // The lookup cannot miss, since the read put the agent of each stored row into the map.
    const Json& policy = autonomy.at(field(stored[i], "agent"));
    entries.push_back(session_entry(std::move(stored[i]), policy, std::move(monitors[i]), waiting.count(id) > 0));
    if (sid && id == *sid) view["provider"] = entries.back()["providerName"];
  }
  return view;
}

}  // namespace quorvel::sessions
